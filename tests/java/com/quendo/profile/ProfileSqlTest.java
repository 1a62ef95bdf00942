// SPDX-License-Identifier: Apache-2.0
package com.quendo.profile;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.sql.UserStatement;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * Without the library named as an agent at start-up, the JVM refuses the
 * local-variable capability: statement frames are sampled without their text.
 */
class ProfileSqlTest {
  @Test
  void statementFramesCarryNoTextWithoutTheAgent() throws InterruptedException {
    try (ProfileTestThreads threads = new ProfileTestThreads()) {
      UserStatement st = new UserStatement(threads.release);
      threads.start("sql", () -> st.execute("SELECT name FROM users WHERE id = 7"), "execute");
      Profile p = new Profile(256);
      for (int i = 0; i < 3; i++) assertTrue(p.sample(64));
      List<ProProfileEntry> found =
          ProfileTestThreads.containing(p.display(), "com.quendo.sql.UserStatement", "execute");
      assertEquals(1, found.size());
      assertEquals(3, found.get(0).getCount());
      assertNull(ProfileTestThreads.frame(found.get(0), "com.quendo.sql.UserStatement", "execute").getArgString());
    }
  }
}
