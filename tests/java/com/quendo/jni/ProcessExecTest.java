// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.InputStream;
import java.lang.reflect.Field;
import java.nio.charset.StandardCharsets;
import org.junit.jupiter.api.Test;

class ProcessExecTest {
  /** Everything the child wrote, read from the descriptor exec handed over, which is closed after. */
  private static String output(JniProcess p) throws Exception {
    FileDescriptor fd = new FileDescriptor();
    Field f = FileDescriptor.class.getDeclaredField("fd");
    f.setAccessible(true);
    f.setInt(fd, p.getStdoutFd());
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    try (InputStream in = new FileInputStream(fd)) {
      byte[] buf = new byte[4096];
      for (int n; (n = in.read(buf)) > 0; ) out.write(buf, 0, n);
    }
    return out.toString(StandardCharsets.UTF_8);
  }

  @Test
  void childOutputAndExitStatusReachTheCaller() throws Exception {
    JniProcess p = new JniProcess();
    assertTrue(p.exec(new String[] {"/bin/sh", "-c", "echo \"$HALVERIN_GREETING\"; echo err >&2; exit 3"},
        new String[] {"HALVERIN_GREETING=hello"}, null, "/", null, null));
    assertTrue(p.getPid() > 0);
    assertEquals("hello\nerr\n", output(p));
    assertEquals(3, JniProcess.waitpid(p.getPid(), true));
  }

  @Test
  void failedExecutionIsReportedOnThePipe() throws Exception {
    JniProcess p = new JniProcess();
    assertTrue(p.exec(new String[] {"halverin-no-such-program"}, new String[0], null, "/", null, null));
    assertEquals("exec failed halverin-no-such-program -> 2\n", output(p));
    assertEquals(1, JniProcess.waitpid(p.getPid(), true));
  }

  @Test
  void refusedRequestsLeaveTheObjectUnchanged() {
    JniProcess p = new JniProcess();
    IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
        () -> p.exec(new String[] {"/bin/true"}, new String[0], null, "/", "halverin-no-user", null));
    assertEquals("setuid 'halverin-no-user' is an unknown <user-name>", e.getMessage());
    NullPointerException n = assertThrows(NullPointerException.class,
        () -> p.exec(new String[] {"/bin/true"}, new String[0], null, null, null, null));
    assertEquals("pwd", n.getMessage());
    assertEquals(-1, p.getPid());
    assertEquals(-1, p.getStdoutFd());
    IllegalArgumentException w = assertThrows(IllegalArgumentException.class, () -> JniProcess.waitpid(-1, false));
    assertEquals("invalid pid", w.getMessage());
  }

  @Test
  void launcherAndDescriptorLimitAreReported() {
    assertTrue(JniProcess.isNativeBootAvailable());
    int max = JniProcess.getFdMax();
    assertTrue(max > 0, "soft limit " + max);
    assertTrue(JniProcess.setFdMax() >= max, "never lowered");
  }
}
