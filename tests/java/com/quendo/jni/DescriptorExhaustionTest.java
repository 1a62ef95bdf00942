// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import com.quendo.testing.ChildJvm;
import com.quendo.testing.Descriptors;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * Descriptors exhausted under prlimit: every native that needs one fails
 * cleanly and works again once descriptors are freed (in a JVM of its own, so
 * the limit touches nothing else).
 */
@Timeout(120)
class DescriptorExhaustionTest {
  static final boolean PORTABLE = Boolean.getBoolean("halverin.portable");

  private static String jarOf(Class<?> c) throws Exception {
    return new File(c.getProtectionDomain().getCodeSource().getLocation().toURI()).getPath();
  }

  @Test
  void everyCallFailsCleanlyAndWorksAgainOnceDescriptorsAreFree() throws Exception {
    assumeFalse(PORTABLE, "the select manager is a stub there");
    int before = Descriptors.baseline();
    String cp = jarOf(JniSocketImpl.class) + File.pathSeparator + jarOf(DescriptorExhaustionProbe.class);
    List<String> cmd = new ArrayList<>(List.of("prlimit", "--nofile=200:200"));
    cmd.addAll(ChildJvm.java());
    cmd.addAll(List.of("-Xcheck:jni", "-XX:+UseSerialGC", "-Djava.library.path=" + System.getProperty("halverin.lib.dir"),
        "-cp", cp, DescriptorExhaustionProbe.class.getName()));
    Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
    byte[] out = p.getInputStream().readAllBytes();
    assertTrue(p.waitFor(90, TimeUnit.SECONDS), "probe JVM finished");
    String text = new String(out, StandardCharsets.UTF_8).trim();
    assertEquals(0, p.exitValue(), text);
    assertTrue(text.endsWith("all checks passed"), text);
    Descriptors.assertBackTo(before);
  }
}
