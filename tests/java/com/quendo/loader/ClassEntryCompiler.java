// SPDX-License-Identifier: Apache-2.0
package com.quendo.loader;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import javax.tools.JavaCompiler;
import javax.tools.ToolProvider;

/** Compiles test classes at run time, so tests can load and redefine classes of their own making. */
public final class ClassEntryCompiler {
  private ClassEntryCompiler() {}

  /**
   * Compiles the sources (file name relative to a source root, such as "a/B.java", to
   * text) and the given source files into a new directory under parent; returns it.
   */
  public static Path compile(Path parent, Map<String, String> sources, Path... files) throws IOException {
    Path src = Files.createTempDirectory(parent, "src");
    Path out = Files.createTempDirectory(parent, "classes");
    List<String> args = new ArrayList<>(List.of("-d", out.toString(), "-nowarn"));
    for (Map.Entry<String, String> s : sources.entrySet()) {
      Path file = src.resolve(s.getKey());
      Files.createDirectories(file.getParent());
      Files.writeString(file, s.getValue());
      args.add(file.toString());
    }
    for (Path f : files) args.add(f.toString());
    JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
    assertNotNull(javac, "the JDK's compiler is needed");
    ByteArrayOutputStream diagnostics = new ByteArrayOutputStream();
    int rc = javac.run(null, null, new PrintStream(diagnostics, true, StandardCharsets.UTF_8),
        args.toArray(new String[0]));
    assertEquals(0, rc, diagnostics.toString(StandardCharsets.UTF_8));
    return out;
  }

  /** The class file of a binary class name ("a.B") under a compile output directory. */
  public static byte[] classBytes(Path classes, String binaryName) throws IOException {
    return Files.readAllBytes(classes.resolve(binaryName.replace('.', '/') + ".class"));
  }
}
