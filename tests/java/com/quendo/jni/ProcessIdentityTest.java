// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.quendo.testing.ChildJvm;
import com.sun.security.auth.module.UnixSystem;
import java.io.File;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;

/**
 * A child whose identity change the kernel refuses in part must not run. The
 * probe JVM runs in a user namespace whose maps hold the user ids but not every
 * group id (or that denies setgroups), as the test writes them: there the
 * user change succeeds while a group change fails, and only the launcher's
 * check stands between the command and the server's groups.
 */
@Timeout(300)
class ProcessIdentityTest {
  private static String jarOf(Class<?> c) throws Exception {
    return new File(c.getProtectionDomain().getCodeSource().getLocation().toURI()).getPath();
  }

  private static boolean namespacesWork() throws Exception {
    try {
      Process p = new ProcessBuilder("unshare", "--user", "true").redirectErrorStream(true).start();
      p.getInputStream().readAllBytes();
      return p.waitFor(30, TimeUnit.SECONDS) && p.exitValue() == 0;
    } catch (java.io.IOException e) {
      return false;  // no unshare
    }
  }

  private static String userNamespace(long pid) throws Exception {
    return Files.readSymbolicLink(Path.of("/proc/" + pid + "/ns/user")).toString();
  }

  /** What the probe printed (one line per case) and the child's error lines on its standard error. */
  record Outcome(List<String> lines, List<String> errors) {}

  /** Runs the cases in a probe JVM inside a new user namespace with these maps. */
  private static Outcome inNamespace(Path dir, String uidMap, String gidMap, boolean denySetgroups,
      List<String> cases) throws Exception {
    String cp = jarOf(JniProcess.class) + File.pathSeparator + jarOf(ProcessExecProbe.class);
    // The JVM starts only once the maps are written: a program executed while
    // its user id is still unmapped keeps no capability in the namespace.
    List<String> cmd = new ArrayList<>(List.of("unshare", "--user", "--", "sh", "-c", "read go && exec \"$@\"", "sh"));
    cmd.addAll(ChildJvm.java());
    cmd.addAll(List.of("-XX:+UseSerialGC", "--add-opens", "java.base/java.io=ALL-UNNAMED",
        "-Djava.library.path=" + System.getProperty("halverin.lib.dir"), "-cp", cp,
        ProcessExecProbe.class.getName(), dir.toString(), "cases"));
    cmd.addAll(cases);
    Path err = dir.resolve("stderr.txt");
    Process p = new ProcessBuilder(cmd).redirectError(err.toFile()).start();
    try {
      String mine = userNamespace(ProcessHandle.current().pid());
      // unshare enters the namespace before it runs the shell, in the same process.
      for (int i = 0; i < 1000 && p.isAlive() && userNamespace(p.pid()).equals(mine); i++) Thread.sleep(10);
      assertTrue(p.isAlive() && !userNamespace(p.pid()).equals(mine), "the probe is in a namespace of its own");
      Path proc = Path.of("/proc/" + p.pid());
      if (denySetgroups) Files.writeString(proc.resolve("setgroups"), "deny");
      Files.writeString(proc.resolve("uid_map"), uidMap);
      Files.writeString(proc.resolve("gid_map"), gidMap);
      try (OutputStream go = p.getOutputStream()) {
        go.write("go\n".getBytes(StandardCharsets.UTF_8));
      }
      String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
      assertTrue(p.waitFor(120, TimeUnit.SECONDS), "probe JVM finished");
      String errors = Files.readString(err);
      assertEquals(0, p.exitValue(), out + errors);
      return new Outcome(out.lines().collect(Collectors.toList()),
          errors.lines().filter(l -> l.startsWith("Can't ")).collect(Collectors.toList()));
    } finally {
      p.destroyForcibly();
    }
  }

  /** The test JVM's supplementary groups as the launcher's error line lists them. */
  private static String ownGroups() throws Exception {
    for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
      if (line.startsWith("Groups:")) {
        String ids = line.substring("Groups:".length()).trim();
        return ids.isEmpty() ? "none" : String.join(",", ids.split("\\s+"));
      }
    }
    return "?";
  }

  @Test
  void aGroupChangeThatFailsStopsTheChildBeforeTheCommandRuns(@TempDir Path dir) throws Exception {
    assumeTrue(new UnixSystem().getUid() == 0, "needs root to write the namespace's maps");
    assumeTrue(namespacesWork(), "user namespaces are not available here (unshare --user failed)");
    assumeTrue(new UnixSystem().getGid() == 0, "expects the server's group to be root's");
    // The children run as nobody and write their markers here.
    Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxrwxrwx"));
    String users = "0 0 1\n65534 65534 1\n";
    // Lines are patterns: a child left with the server's groups lists them after its own.
    record Case(String name, String gidMap, boolean deny, List<String> cases, List<String> lines,
        List<String> errors) {}
    Case[] table = {
      new Case("group 65534 unmapped: setgroups and setregid fail, setreuid succeeds", "0 0 1\n", false,
          List.of("both:nobody:nogroup", "groupOnly:-:nogroup", "mappedGroup:nobody:root"),
          List.of("both status=1 out= ran=false", "groupOnly status=1 out= ran=false",
              "mappedGroup status=0 out=65534 0 0 ran=true"),
          List.of("Can't setgid to 65534, received 0", "Can't setgid to 65534, received 0")),
      new Case("setgroups denied: only the supplementary groups stay the server's", "0 0 1\n65534 65534 1\n", true,
          List.of("both:nobody:nogroup", "groupOnly:-:nogroup"),
          List.of("both status=1 out= ran=false", "groupOnly status=0 out=0 65534 65534( [0-9]+)* ran=true"),
          List.of("Can't setgroups to 65534, received " + ownGroups())),
    };
    for (Case c : table) {
      Path sub = Files.createDirectory(dir.resolve(c.deny ? "deny" : "unmapped"));
      Files.setPosixFilePermissions(sub, PosixFilePermissions.fromString("rwxrwxrwx"));
      Outcome o = inNamespace(sub, users, c.gidMap, c.deny, c.cases);
      assertEquals(c.lines.size(), o.lines.size(), c.name + ": " + o.lines + ", errors " + o.errors);
      for (int i = 0; i < c.lines.size(); i++) {
        assertTrue(o.lines.get(i).matches(c.lines.get(i)), c.name + ": " + o.lines + ", errors " + o.errors);
      }
      assertEquals(c.errors, o.errors, c.name);
    }
  }
}
