// SPDX-License-Identifier: Apache-2.0
package com.quendo.testing;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * The command that starts another JVM on our libraries from a test. Under the
 * sanitizer build the test JVM's own preload of the sanitizer runtime is moved
 * aside at start-up (other programs deadlock with it), so a child JVM gets it
 * back explicitly, for itself alone.
 *
 * Every child runs with the JNI checks, and when the test runs under the JNI
 * gate (HALVERIN_JVM_LOG_DIR), the child copies its VM output, where those
 * checks warn, into a log file of its own there, so a warning in a child fails
 * the test as one in the test JVM does.
 */
public final class ChildJvm {
  private ChildJvm() {}

  public static List<String> java() {
    List<String> cmd = new ArrayList<>();
    String preload = System.getenv("HALVERIN_ASAN_PRELOAD");
    if (preload != null && !preload.isEmpty()) {
      cmd.add("env");
      cmd.add("LD_PRELOAD=" + preload);
    }
    cmd.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
    cmd.add("-Xcheck:jni");
    // JDK 24 and later warn on loading the libraries without it; JDK 17 accepts it too.
    cmd.add("--enable-native-access=ALL-UNNAMED");
    String logs = System.getenv("HALVERIN_JVM_LOG_DIR");
    if (logs != null && !logs.isEmpty()) {
      cmd.add("-XX:+UnlockDiagnosticVMOptions");
      cmd.add("-XX:+LogVMOutput");
      cmd.add("-XX:LogFile=" + Path.of(logs, "jvm-%p.log"));
    }
    return cmd;
  }
}
