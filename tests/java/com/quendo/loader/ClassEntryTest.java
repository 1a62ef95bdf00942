// SPDX-License-Identifier: Apache-2.0
package com.quendo.loader;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Map;
import java.util.function.IntSupplier;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Hot reload of a class compiled by the test: a class whose method returns 1 is
 * redefined in place, and every refusal leaves it as it was.
 */
class ClassEntryTest {
  static final String NAME = "reloadfix.Version";
  static final int JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_ADDED = 63;
  static final int JVMTI_ERROR_NAMES_DONT_MATCH = 69;
  static final int JVMTI_ERROR_ILLEGAL_ARGUMENT = 103;

  static Path v1;
  static byte[] v2;
  static byte[] v2WithMethod;
  static byte[] otherName;

  Class<?> version;
  IntSupplier instance;
  ClassEntry entry;

  static String source(String name, int value, String extra) {
    return "package reloadfix; public class " + name + " implements java.util.function.IntSupplier {"
        + " public int getAsInt() { return " + value + "; } " + extra + " }";
  }

  static Path compileVersion(Path tmp, int value, String extra) throws Exception {
    return ClassEntryCompiler.compile(tmp, Map.of("reloadfix/Version.java", source("Version", value, extra)));
  }

  @BeforeAll
  static void compile(@TempDir Path tmp) throws Exception {
    v1 = compileVersion(tmp, 1, "");
    v2 = ClassEntryCompiler.classBytes(compileVersion(tmp, 2, ""), NAME);
    v2WithMethod = ClassEntryCompiler.classBytes(compileVersion(tmp, 2, "public int more() { return 3; }"), NAME);
    Path other = ClassEntryCompiler.compile(tmp, Map.of("reloadfix/Other.java", source("Other", 2, "")));
    otherName = ClassEntryCompiler.classBytes(other, "reloadfix.Other");
  }

  /** A fresh loader gives every test a class of its own, never redefined before. */
  @BeforeEach
  void load() throws Exception {
    URLClassLoader loader = new URLClassLoader(new URL[] {v1.toUri().toURL()});
    version = loader.loadClass(NAME);
    instance = (IntSupplier) version.getConstructor().newInstance();
    entry = new ClassEntry(version);
    assertEquals(1, instance.getAsInt());
  }

  static byte[] padded(byte[] bytes, int before, int after) {
    byte[] buf = new byte[before + bytes.length + after];
    Arrays.fill(buf, (byte) 0x5a);
    System.arraycopy(bytes, 0, buf, before, bytes.length);
    return buf;
  }

  @Test
  void theJvmGrantsRedefinition() {
    assertTrue(entry.canReload());
    assertTrue(entry.canReload(), "asking again after the first environment went");
  }

  @Test
  void newBytesChangeTheRunningClass() {
    assertEquals(0, entry.reload(v2, 0, v2.length));
    assertEquals(2, instance.getAsInt());
    assertEquals(version, instance.getClass());
  }

  @Test
  void classBytesAreTakenFromTheGivenRange() {
    byte[] buf = padded(v2, 7, 13);
    assertEquals(0, entry.reload(buf, 7, v2.length));
    assertEquals(2, instance.getAsInt());
  }

  @Test
  void refusedBytesLeaveTheClassAsItWas() {
    byte[] garbage = new byte[64];
    Arrays.fill(garbage, (byte) 0x31);
    Object[][] cases = {
        {"garbage", garbage, 0, garbage.length},
        {"truncated class file", v2, 0, v2.length / 2},
        {"no bytes", v2, 0, 0},
        {"range misses the class start", padded(v2, 3, 0), 1, v2.length},
        {"another class's name", otherName, 0, otherName.length},
        {"an added method", v2WithMethod, 0, v2WithMethod.length},
    };
    for (Object[] c : cases) {
      byte[] buf = (byte[]) c[1];
      int rc = entry.reload(buf, (Integer) c[2], (Integer) c[3]);
      assertNotEquals(0, rc, (String) c[0]);
      assertEquals(1, instance.getAsInt(), (String) c[0]);
    }
    assertEquals(JVMTI_ERROR_NAMES_DONT_MATCH, entry.reload(otherName, 0, otherName.length));
    assertEquals(JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_ADDED, entry.reload(v2WithMethod, 0, v2WithMethod.length));
    // A refusal does not spoil a later redefinition.
    assertEquals(0, entry.reload(v2, 0, v2.length));
    assertEquals(2, instance.getAsInt());
  }

  @Test
  void rangeOutsideTheArrayIsRefusedWithoutReading() {
    int n = v2.length;
    int[][] ranges = {{-1, n}, {0, n + 1}, {1, n}, {0, -1}, {n + 1, 0}, {Integer.MAX_VALUE, 2},
        {2, Integer.MAX_VALUE}, {Integer.MIN_VALUE, n}};
    for (int[] r : ranges) {
      String what = "offset " + r[0] + " length " + r[1];
      assertEquals(JVMTI_ERROR_ILLEGAL_ARGUMENT, entry.reload(v2, r[0], r[1]), what);
      assertEquals(1, instance.getAsInt(), what);
    }
  }

  @Test
  void nullClassOrArrayAttemptsNothing() {
    assertEquals(0, entry.reloadNative(null, v2, 0, v2.length));
    assertEquals(0, entry.reload(null, 0, 0));
    assertEquals(0, new ClassEntry(null).reload(v2, 0, v2.length));
    assertEquals(1, instance.getAsInt());
  }
}
