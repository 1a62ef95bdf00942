package com.quendo.testing;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * The command that starts another JVM on our libraries from a test. Under the
 * sanitizer build the test JVM's own preload of the sanitizer runtime is moved
 * aside at start-up (other programs deadlock with it), so a child JVM gets it
 * back explicitly, for itself alone.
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
    return cmd;
  }
}
