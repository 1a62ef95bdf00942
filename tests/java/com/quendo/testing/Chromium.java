// SPDX-License-Identifier: Apache-2.0
package com.quendo.testing;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/** Headless Chromium as the tests' browser. */
public final class Chromium {
  private Chromium() {}

  /**
   * The DOM of {@code url} after its scripts ran for {@code budgetMs} of virtual time, with a
   * profile of its own under {@code dir} and Chromium's messages in {@code dir/err.txt}.
   */
  public static String dumpDom(Path dir, String url, int budgetMs) throws Exception {
    List<String> cmd = new ArrayList<>(List.of("chromium", "--headless", "--disable-gpu", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + Files.createDirectories(dir.resolve("profile")), "--virtual-time-budget=" + budgetMs,
        "--dump-dom", url));
    if ("root".equals(System.getProperty("user.name"))) {
      cmd.add("--no-sandbox");
    }
    ProcessBuilder pb = new ProcessBuilder(cmd).redirectError(dir.resolve("err.txt").toFile());
    // The sanitizer runtime preloaded for the JVM is not Chromium's.
    pb.environment().remove("LD_PRELOAD");
    pb.environment().remove("ASAN_OPTIONS");
    Process p = pb.start();
    String dom = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(p.waitFor(60, TimeUnit.SECONDS), "chromium did not finish");
    return dom;
  }
}
