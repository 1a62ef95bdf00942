// SPDX-License-Identifier: Apache-2.0
package com.quendo.util;

import com.quendo.testing.ChildJvm;
import java.util.ArrayList;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.sun.security.auth.module.UnixSystem;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

class UserSwitchTest {
  private static final boolean PORTABLE = Boolean.getBoolean("halverin.portable");

  private static String jarOf(Class<?> c) throws Exception {
    return new File(c.getProtectionDomain().getCodeSource().getLocation().toURI()).getPath();
  }

  /** The probe's line, from a JVM of its own. */
  private static String probe(String user, String group) throws Exception {
    String cp = jarOf(QuendoUtil.class) + File.pathSeparator + jarOf(UserSwitchProbe.class);
    List<String> cmd = new ArrayList<>(ChildJvm.java());
    cmd.addAll(List.of("-Xcheck:jni", "-Djava.library.path=" + System.getProperty("halverin.lib.dir"), "-cp", cp,
        UserSwitchProbe.class.getName(), user, group));
    Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
    assertTrue(p.waitFor(60, TimeUnit.SECONDS), "probe JVM finished");
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
    assertEquals(0, p.exitValue(), out);
    return out;
  }

  private static String kernelWord() throws Exception {
    return Files.readString(Paths.get("/proc/version")).split("\\s+")[2];
  }

  @Test
  void currentUserIsReturnedAndNoUserGivesMinusOne() throws Exception {
    long uid = new UnixSystem().getUid();
    String me = System.getProperty("user.name");
    assertEquals(uid, QuendoUtil.setUserNative(me, null));
    assertEquals(-1, QuendoUtil.setUserNative(null, null));
    assertEquals(-1, QuendoUtil.setUserNative("halverin-no-user", null));
  }

  @Test
  void anotherUserIsRefusedWithTheKernelWordAfterTheGroupChange() throws Exception {
    assumeTrue(new UnixSystem().getUid() == 0, "needs root");
    String line = probe("nobody", "nogroup");
    if (PORTABLE) {
      assertEquals("result=65534 uid=65534 gid=65534", line);
    } else {
      assertEquals("exception=Linux " + kernelWord() + " does not properly implement setuid for threaded"
          + " processes, so the <user-name> is not properly available.  Consider using iptables or some"
          + " other port mapping function to avoid the need for root. uid=0 gid=65534", line);
    }
  }

  @Test
  void groupIsChangedForTheCurrentUserButNeverToGroupZero() throws Exception {
    assumeTrue(new UnixSystem().getUid() == 0, "needs root");
    assertEquals("result=0 uid=0 gid=1", probe("root", "daemon"));
    assertEquals("result=0 uid=0 gid=0", probe("root", "halverin-no-group"));
  }
}
