// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.TimeUnit;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import org.junit.jupiter.api.Test;

/**
 * Every native method declared by the server's classes has its entry point in the
 * library that serves it, so no call can end in UnsatisfiedLinkError.
 */
class NativeBindingTest {
  private static final String[] SSL_CLASSES = {"com.quendo.vfs.OpenSSLFactory", "com.quendo.vfs.OpenSSLClientFactory",
      "com.quendo.vfs.OpenSSLConfigExt", "com.quendo.vfs.RingTlsJni"};

  private static String mangle(String s) {
    StringBuilder b = new StringBuilder();
    for (char c : s.toCharArray()) {
      if (c == '.' || c == '/') b.append('_');
      else if (c == '_') b.append("_1");
      else if (c == ';') b.append("_2");
      else if (c == '[') b.append("_3");
      else if (c < 128 && Character.isLetterOrDigit(c)) b.append(c);
      else b.append(String.format("_0%04x", (int) c));
    }
    return b.toString();
  }

  private static Set<String> exports(String lib) throws Exception {
    Path file = Path.of(System.getProperty("halverin.lib.dir"), System.mapLibraryName(lib));
    Process p = new ProcessBuilder("nm", "-D", "--defined-only", file.toString()).redirectErrorStream(true).start();
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.US_ASCII);
    assertTrue(p.waitFor(30, TimeUnit.SECONDS));
    assertEquals(0, p.exitValue(), out);
    Set<String> names = new HashSet<>();
    for (String line : out.split("\n")) {
      String[] f = line.trim().split("\\s+");
      if (f.length == 3) names.add(f[2]);
    }
    return names;
  }

  private static List<Class<?>> serverClasses() throws Exception {
    File jar = new File(NativeLoader.class.getProtectionDomain().getCodeSource().getLocation().toURI());
    List<Class<?>> classes = new ArrayList<>();
    try (JarFile j = new JarFile(jar)) {
      for (JarEntry e : Collections.list(j.entries())) {
        String n = e.getName();
        if (!n.endsWith(".class") || n.endsWith("module-info.class")) continue;
        String name = n.substring(0, n.length() - 6).replace('/', '.');
        // Loaded without initialisation: no library is loaded by this test.
        classes.add(Class.forName(name, false, NativeBindingTest.class.getClassLoader()));
      }
    }
    return classes;
  }

  @Test
  void everyDeclaredNativeHasItsEntryPoint() throws Exception {
    Set<String> os = exports("halverin");
    Set<String> npn = exports("halverinssl_npn");
    Set<String> stub = exports("halverinssl");
    Set<String> missing = new TreeSet<>();
    int natives = 0;
    for (Class<?> c : serverClasses()) {
      boolean ssl = List.of(SSL_CLASSES).contains(c.getName());
      for (Method m : c.getDeclaredMethods()) {
        if (!Modifier.isNative(m.getModifiers())) continue;
        natives++;
        String shortName = "Java_" + mangle(c.getName()) + "_" + mangle(m.getName());
        for (Set<String> lib : ssl ? List.of(npn, stub) : List.of(os)) {
          boolean found = lib.contains(shortName) || lib.stream().anyMatch(s -> s.startsWith(shortName + "__"));
          if (!found) missing.add(shortName + (ssl ? (lib == npn ? " (halverinssl_npn)" : " (halverinssl)") : ""));
        }
      }
    }
    assertTrue(natives > 100, "natives found: " + natives);
    assertEquals(Set.of(), missing);
  }
}
