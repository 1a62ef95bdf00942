// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.quendo.testing.ChildJvm;
import com.sun.security.auth.module.UnixSystem;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;

/**
 * A pipe or a fork that the system refuses (descriptors used up, the user's
 * process limit reached) is an IOException with the system's reason, the
 * command never runs, and the next launch after the shortage works. Each runs
 * in a probe JVM of its own under prlimit, so the limits touch nothing else.
 */
@Timeout(300)
class ProcessLimitsTest {
  private static String jarOf(Class<?> c) throws Exception {
    return new File(c.getProtectionDomain().getCodeSource().getLocation().toURI()).getPath();
  }

  private static List<String> probe(Path dir, String... args) throws Exception {
    String cp = jarOf(JniProcess.class) + File.pathSeparator + jarOf(ProcessExecProbe.class);
    List<String> cmd = new ArrayList<>(ChildJvm.java());
    // No compiler or collector threads that a process limit would keep from starting.
    cmd.addAll(List.of("-Xint", "-XX:+UseSerialGC", "--add-opens", "java.base/java.io=ALL-UNNAMED",
        "-Djava.library.path=" + System.getProperty("halverin.lib.dir"), "-cp", cp,
        ProcessExecProbe.class.getName(), dir.toString()));
    cmd.addAll(List.of(args));
    return cmd;
  }

  @Test
  void aRefusedPipeIsAnIoExceptionWithTheReason(@TempDir Path dir) throws Exception {
    List<String> cmd = new ArrayList<>(List.of("prlimit", "--nofile=200:200"));
    cmd.addAll(probe(dir, "exhaust", "pipe"));
    Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(p.waitFor(120, TimeUnit.SECONDS), "probe JVM finished");
    assertEquals(0, p.exitValue(), out);
    List<String> lines = out.lines().filter(l -> l.startsWith("pipe")).toList();
    assertEquals(List.of("pipe exception=java.io.IOException: pipe failed: Too many open files ran=false"),
        lines.subList(0, 1), out);
    assertTrue(lines.get(1).matches("pipe-again status=0 out=[0-9 ]+ ran=true"), out);
  }

  @Test
  void aRefusedForkIsAnIoExceptionWithTheReason(@TempDir Path dir) throws Exception {
    // Processes of the superuser are not held to the limit: the probe runs as nobody.
    assumeTrue(new UnixSystem().getUid() == 0, "needs root to run the probe as another user");
    Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxrwxrwx"));
    // That user cannot write the JNI gate's log directory: its JVM logs here,
    // and the logs join the gate's afterwards.
    Path logs = Files.createDirectory(dir.resolve("logs"));
    Files.setPosixFilePermissions(logs, PosixFilePermissions.fromString("rwxrwxrwx"));
    String gate = System.getenv("HALVERIN_JVM_LOG_DIR");
    // The limit leaves room for the JVM's own threads; the probe takes the rest.
    List<String> cmd = new ArrayList<>(List.of("prlimit", "--nproc=64:64", "setpriv", "--reuid=65534",
        "--regid=65534", "--clear-groups"));
    for (String a : probe(dir, "starve", "fork")) {
      cmd.add(a.startsWith("-XX:LogFile=") ? "-XX:LogFile=" + logs.resolve("jvm-%p.log") : a);
    }
    Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
    try {
      String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
      assertTrue(p.waitFor(120, TimeUnit.SECONDS), "probe JVM finished");
      assertEquals(0, p.exitValue(), out);
      List<String> lines = out.lines().filter(l -> l.startsWith("fork")).toList();
      assertEquals(List.of("fork exception=java.io.IOException: can't fork: Resource temporarily unavailable"
          + " ran=false"), lines.subList(0, 1), out);
      assertTrue(lines.get(1).matches("fork-again status=0 out=65534 65534 65534 ran=true"), out);
    } finally {
      p.destroyForcibly();
      if (gate != null && !gate.isEmpty()) {
        try (var files = Files.list(logs)) {
          for (Path f : files.toList()) {
            Files.move(f, Path.of(gate, "nobody-" + f.getFileName()), StandardCopyOption.REPLACE_EXISTING);
          }
        }
      }
    }
  }
}
