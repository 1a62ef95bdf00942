// SPDX-License-Identifier: Apache-2.0
package com.quendo.profile;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.sql.UserStatement;
import java.util.List;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;

/**
 * With the library named as an agent at start-up, the environments of later
 * samples can read local variables: the SQL text a thread executes inside
 * UserStatement.execute(String) is recorded with that frame.
 */
class ProfileAgentTest {
  private static final String STATEMENT = "com.quendo.sql.UserStatement";

  /**
   * Argument of execute and the text expected for it. Each statement runs
   * below a different number of frames, so each is a stack of its own.
   */
  private static final Object[][] CASES = {
    {"SELECT name FROM users WHERE id = 7", "SELECT name FROM users WHERE id = 7"},
    {"UPDATE t SET v = 'caf\u00e9 \u20ac \ud83d\ude00' WHERE k = 1",
        "UPDATE t SET v = 'caf\u00e9 \u20ac \ud83d\ude00' WHERE k = 1"},
    {"", null},
    {null, null},
    {new StringBuilder("SELECT 2"), null},  // an object that is not a string
    {42, null},  // not an object at all
  };

  private static void execute(UserStatement st, Object arg) {
    if (arg instanceof StringBuilder) st.execute((StringBuilder) arg);
    else if (arg instanceof Integer) st.execute((int) (Integer) arg);
    else st.execute((String) arg);
  }

  private static long nestedFrames(ProProfileEntry e) {
    return e.getStack().stream().filter(f -> "nested".equals(f.getMethodName())).count();
  }

  private static void checkStatements(Profile p, long count) {
    List<ProProfileEntry> found = ProfileTestThreads.containing(p.display(), STATEMENT, "execute");
    assertEquals(CASES.length, found.size());
    for (int depth = 0; depth < CASES.length; depth++) {
      int d = depth;
      List<ProProfileEntry> at = found.stream().filter(e -> nestedFrames(e) == d + 1).collect(Collectors.toList());
      assertEquals(1, at.size(), "depth " + depth);
      ProProfileEntry e = at.get(0);
      assertEquals(count, e.getCount());
      assertEquals(CASES[depth][1], ProfileTestThreads.frame(e, STATEMENT, "execute").getArgString(), "depth " + d);
      long withText = e.getStack().stream().filter(f -> f.getArgString() != null).count();
      assertEquals(CASES[d][1] == null ? 0 : 1, withText, "only the statement frame has text");
    }
  }

  @Test
  void statementTextIsRecordedWithItsFrame() throws InterruptedException {
    try (ProfileTestThreads threads = new ProfileTestThreads()) {
      UserStatement st = new UserStatement(threads.release);
      for (int depth = 0; depth < CASES.length; depth++) {
        Object arg = CASES[depth][0];
        int d = depth;
        threads.start("sql-" + depth, () -> ProfileTestThreads.nested(d, () -> execute(st, arg)), "execute");
      }
      Profile p = new Profile(256);
      for (int i = 0; i < 3; i++) assertTrue(p.sample(64));
      checkStatements(p, 3);

      // Every sample's environment went away with its capabilities, so a
      // later sample can take them again and read the text anew.
      assertTrue(p.clear());
      assertNull(p.display());
      assertTrue(p.sample(64));
      checkStatements(p, 1);
      Profile other = new Profile(64);
      assertTrue(other.sample(64));
      checkStatements(other, 1);
    }
  }
}
