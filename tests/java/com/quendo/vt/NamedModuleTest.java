// SPDX-License-Identifier: Apache-2.0
package com.quendo.vt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.testing.ChildJvm;
import com.quendo.testing.ModuleProbe;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * halverin.jar as a named module and on the class path, and the executable demo jar: each loads
 * the libraries, and with native access enabled as the README says (the module's name, or the
 * demo jar's manifest) no JDK prints its restricted-method warning.
 */
@Timeout(120)
class NamedModuleTest {
  static final String WARNING = "WARNING: A restricted method";
  static final Path JAR = Paths.get(System.getenv("HALVERIN_JAR"));
  static final String LIB = System.getProperty("halverin.lib.dir");

  static String testJar() throws Exception {
    return Paths.get(ModuleProbe.class.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
  }

  static String run(List<String> cmd) throws Exception {
    Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(p.waitFor(60, TimeUnit.SECONDS));
    assertEquals(0, p.exitValue(), out);
    return out;
  }

  @ParameterizedTest
  @ValueSource(strings = {"module path", "class path"})
  void theJarLoadsTheLibrariesWithoutAWarning(String how) throws Exception {
    List<String> cmd = ChildJvm.java();
    // ChildJvm enables native access for the class path; the module path names the module.
    cmd.removeIf(a -> a.startsWith("--enable-native-access"));
    cmd.add("-Djava.library.path=" + LIB);
    if (how.equals("module path")) {
      cmd.addAll(List.of("-p", JAR.toString(), "--add-modules", "com.quendo.halverin",
          "--enable-native-access=com.quendo.halverin", "-cp", testJar()));
    } else {
      cmd.addAll(List.of("--enable-native-access=ALL-UNNAMED", "-cp", JAR + ":" + testJar()));
    }
    cmd.add(ModuleProbe.class.getName());
    String out = run(cmd);
    String module = how.equals("module path") ? "com.quendo.halverin" : "null";
    assertTrue(out.contains("loaded from module " + module + ", record true"), out);
    assertFalse(out.contains(WARNING), out);
  }

  @Test
  void theExecutableDemoJarEnablesNativeAccessByItsManifest() throws Exception {
    Path demo = JAR.resolveSibling("halverin-demo.jar");
    Path certs = Files.createTempDirectory("halverin-demo-jar");
    List<String> cmd = ChildJvm.java();
    cmd.removeIf(a -> a.startsWith("--enable-native-access"));
    cmd.addAll(List.of("-Djava.library.path=" + LIB, "-jar", demo.toString(), "--port", "0", "--tls-port", "-1",
        "--sample-ms", "0", "--cert-dir", certs.toString(), "--dir", certs.toString()));
    Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
    List<String> lines = new ArrayList<>();
    try (BufferedReader r = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8))) {
      for (String line; (line = r.readLine()) != null; ) {
        lines.add(line);
        if (line.startsWith("Ctrl-C stops it.")) {
          break;
        }
      }
    } finally {
      p.destroy();
      p.waitFor(30, TimeUnit.SECONDS);
    }
    String out = String.join("\n", lines);
    assertTrue(out.contains("native transport"), out);
    assertFalse(out.contains(WARNING), out);
  }
}
