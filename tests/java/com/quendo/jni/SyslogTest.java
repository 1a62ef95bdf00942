// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import com.quendo.testing.ChildJvm;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * Messages from Java reach a real log socket. The log socket lives at
 * /dev/log in a mount namespace of a child JVM, so the machine's own log is
 * left alone.
 */
class SyslogTest {
  private static final String MARK = "private-dev-ready";

  private static String hex(String s) {
    return HexFormat.of().formatHex(s.getBytes(StandardCharsets.UTF_8));
  }

  private static String codeSource(Class<?> c) throws Exception {
    return Path.of(c.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
  }

  @Test
  void nullMessageIsDroppedWithoutException() {
    Syslog.nativeOpenSyslog();
    assertDoesNotThrow(() -> Syslog.nativeSyslog(6, null));
  }

  @Test
  void messagesReachTheLogSocket() throws Exception {
    String cp = codeSource(Syslog.class) + File.pathSeparator + codeSource(SyslogProbe.class);
    // A fresh /dev holding the few devices a JVM opens, then the probe.
    String script = "mount -t tmpfs tmpfs /dev && for d in null:1:3 zero:1:5 random:1:8 urandom:1:9; do "
        + "IFS=: read n a b <<EOF\n$d\nEOF\nmknod -m 666 /dev/$n c $a $b; done && echo " + MARK
        + " && exec \"$@\"";
    List<String> cmd = new ArrayList<>(List.of("unshare", "--mount", "--propagation", "private", "bash", "-c",
        script, "probe"));
    cmd.addAll(ChildJvm.java());
    cmd.addAll(List.of("-Xcheck:jni", "-XX:-UsePerfData", "-Djava.library.path="
        + System.getProperty("java.library.path"), "-cp", cp, "com.quendo.jni.SyslogProbe"));
    String long10000 = "y".repeat(10000);
    cmd.add("28:" + hex("disk nearly full"));
    cmd.add("null");
    cmd.add("155:" + hex("100%s %n %d"));
    cmd.add("30:" + hex(long10000));
    Process p = new ProcessBuilder(cmd).redirectError(ProcessBuilder.Redirect.INHERIT).start();
    assertTrue(p.waitFor(60, TimeUnit.SECONDS), "probe did not finish");
    List<String> lines = new String(p.getInputStream().readAllBytes(), StandardCharsets.US_ASCII).lines().toList();
    assumeTrue(!lines.isEmpty() && lines.get(0).equals(MARK), "no private mount namespace here");
    assertEquals(0, p.exitValue());
    List<String> records = new ArrayList<>();
    for (String l : lines.subList(1, lines.size())) {
      records.add(new String(HexFormat.of().parseHex(l), StandardCharsets.UTF_8));
    }
    assertEquals(3, records.size(), records.toString());
    String[][] want = {{"<28>", "disk nearly full"}, {"<155>", "100%s %n %d"}, {"<30>", "y".repeat(8191)}};
    for (int i = 0; i < want.length; i++) {
      String r = records.get(i);
      assertTrue(r.startsWith(want[i][0]), r);
      int ident = r.indexOf(" Tarsk: ");
      assertTrue(ident > 0, r);
      assertEquals(want[i][1], r.substring(ident + " Tarsk: ".length()));
    }
  }
}
