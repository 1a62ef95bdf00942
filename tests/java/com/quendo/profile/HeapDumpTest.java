// SPDX-License-Identifier: Apache-2.0
package com.quendo.profile;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.loader.ClassEntryCompiler;
import java.lang.management.ManagementFactory;
import java.lang.reflect.Array;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.TreeSet;
import javax.management.ObjectName;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The per-class heap summary against the JVM's own class histogram, on fixtures
 * whose instances, sizes and references the test controls. The JVM runs without
 * the shared class archive, so every Class object on the heap belongs to a loaded
 * class or a primitive type.
 */
class HeapDumpTest {
  static final int MARKERS = 10_000;
  static final int HOLDERS = 200;
  static final int ENTRIES = 100;
  static final int TABLE = 256; // a map made with this capacity keeps a table of this length for ENTRIES
  static final int RANKED = 300;
  static final int STATIC_LONGS = 512 * 1024;
  static final String SELF = HeapDumpTest.class.getName();

  static final class Marker {
    long a;
    int b;
  }

  static final class Key {
    final int id;

    Key(int id) {
      this.id = id;
    }

    @Override
    public int hashCode() {
      return id;
    }

    @Override
    public boolean equals(Object o) {
      return o instanceof Key && ((Key) o).id == id;
    }
  }

  static final class Val {
    final long v;

    Val(long v) {
      this.v = v;
    }
  }

  /** The application object A holding map M, whose table T holds entries E. */
  static final class MapHolder {
    final HashMap<Key, Val> map = new HashMap<>(TABLE);
  }

  /** Static data only, no instance. */
  static final class StaticOnly {
    static final long[] DATA = new long[STATIC_LONGS];
  }

  static Marker[] markers;
  static Marker alsoFirstMarker;
  static MapHolder[] holders;
  static Key[] tableProbe;
  static Object loggers;
  static int[][] grid;
  static String[] names;
  static Object[] ranked;

  static HeapEntry[] raw;
  static Map<String, HeapEntry> dump;
  static Map<String, long[]> histogram;

  @BeforeAll
  static void buildHeapAndDump(@TempDir Path tmp) throws Exception {
    markers = new Marker[MARKERS];
    for (int i = 0; i < MARKERS; i++) markers[i] = new Marker();
    alsoFirstMarker = markers[0];
    holders = new MapHolder[HOLDERS];
    for (int h = 0; h < HOLDERS; h++) {
      holders[h] = new MapHolder();
      for (int i = 0; i < ENTRIES; i++) holders[h].map.put(new Key(i), new Val(i));
    }
    tableProbe = new Key[TABLE];
    assertEquals(STATIC_LONGS, StaticOnly.DATA.length);
    grid = new int[64][256];
    names = new String[20_000];

    Map<String, String> sources = new LinkedHashMap<>();
    for (int i = 0; i < RANKED; i++) {
      sources.put("heapfix/R" + i + ".java",
          "package heapfix; public class R" + i + " { final byte[] b = new byte[" + (2048 + 64 * i) + "]; }");
    }
    Path fixture = Path.of(System.getProperty("halverin.fixtures"), "heap", "Logger.java");
    Path classes = ClassEntryCompiler.compile(tmp, sources, fixture);
    URLClassLoader loader = new URLClassLoader(new URL[] {classes.toUri().toURL()});
    Class<?> logger = loader.loadClass("Logger");
    loggers = Array.newInstance(logger, 8192); // large enough to rank among the 256
    for (int i = 0; i < 3; i++) Array.set(loggers, i, logger.getConstructor().newInstance());
    ranked = new Object[RANKED];
    for (int i = 0; i < RANKED; i++) ranked[i] = loader.loadClass("heapfix.R" + i).getConstructor().newInstance();

    raw = ProHeapDump.dump();
    assertNotNull(raw);
    dump = new HashMap<>();
    for (HeapEntry e : raw) {
      assertNotNull(e);
      dump.put(e.getClassName(), e);
    }
    histogram = classHistogram();
  }

  /** Class name as the histogram prints it to [instances, bytes]. */
  static Map<String, long[]> classHistogram() throws Exception {
    String text = (String) ManagementFactory.getPlatformMBeanServer().invoke(
        new ObjectName("com.sun.management:type=DiagnosticCommand"), "gcClassHistogram",
        new Object[] {new String[0]}, new String[] {String[].class.getName()});
    Map<String, long[]> h = new HashMap<>();
    for (String line : text.split("\n")) {
      String[] f = line.trim().split("\\s+");
      if (f.length >= 4 && f[0].endsWith(":") && f[1].matches("\\d+")) {
        h.put(f[3], new long[] {Long.parseLong(f[1]), Long.parseLong(f[2])});
      }
    }
    return h;
  }

  static HeapEntry entry(String name) {
    HeapEntry e = dump.get(name);
    assertNotNull(e, name + " is missing from " + dump.keySet());
    return e;
  }

  static long[] histogramOf(String name) {
    long[] h = histogram.get(name);
    assertNotNull(h, name + " is missing from the class histogram");
    return h;
  }

  @Test
  void countsAndBytesMatchTheJvmHistogram() {
    String[][] cases = {
        {SELF + "$Marker", SELF + "$Marker"},
        {"[" + SELF + "$Marker", "[L" + SELF + "$Marker;"},
        {SELF + "$Key", SELF + "$Key"},
        {SELF + "$MapHolder", SELF + "$MapHolder"},
        {"Logger", "Logger"},
    };
    for (String[] c : cases) {
      HeapEntry e = entry(c[0]);
      long[] h = histogramOf(c[1]);
      assertAll(c[0],
          () -> assertEquals(h[0], e.getCount(), "instances"),
          () -> assertEquals(h[1], e.getSelfSize(), "bytes"));
    }
    // markers[0] is reachable from a static field and from the array, and counted once.
    assertEquals(MARKERS, entry(SELF + "$Marker").getCount());
    assertEquals(0, entry(SELF + "$Marker").getChildSize());
    assertEquals(1, entry("[" + SELF + "$Marker").getCount());
  }

  @Test
  void libraryInternalsAreChargedToTheClassThatHoldsThem() {
    long[] maps = histogramOf("java.util.HashMap");
    long[] nodes = histogramOf("java.util.HashMap$Node");
    long mapSize = maps[1] / maps[0];
    long nodeSize = nodes[1] / nodes[0];
    long tableSize = histogramOf("[L" + SELF + "$Key;")[1]; // a reference array of the table's length

    // Each holder is charged its map and the map's table, not the entries in the table.
    HeapEntry holder = entry(SELF + "$MapHolder");
    assertEquals(HOLDERS, holder.getCount());
    assertEquals(HOLDERS * (mapSize + tableSize), holder.getChildSize());
    // The map class carries its tables and their entries, the table class its entries.
    assertTrue(entry("java.util.HashMap").getChildSize() >= HOLDERS * (tableSize + ENTRIES * nodeSize));
    assertTrue(entry("[java.util.HashMap$Node").getChildSize() >= HOLDERS * ENTRIES * nodeSize);
    // Application objects are never charged to a referrer, and start the chain afresh.
    for (String app : new String[] {"$Key", "$Val"}) {
      HeapEntry e = entry(SELF + app);
      assertEquals(HOLDERS * ENTRIES, e.getCount(), app);
      assertEquals(0, e.getChildSize(), app);
    }
    // A static array is charged to the class whose static field holds it.
    HeapEntry statics = entry(SELF + "$StaticOnly");
    assertEquals(0, statics.getCount());
    assertTrue(statics.getChildSize() >= 8L * STATIC_LONGS && statics.getChildSize() < 8L * STATIC_LONGS + 64,
        statics.toString());
  }

  @Test
  void namesOfArraysAndOfTheUnnamedPackage() {
    HeapEntry logger = entry("Logger");
    assertEquals(3, logger.getCount());
    assertTrue(logger.getChildSize() >= 3 * 64 * 1024, logger.toString());
    assertEquals(1, entry("[Logger").getCount());
    assertTrue(entry("[[I").getChildSize() >= 64 * 256 * 4);
    assertTrue(entry("[java.lang.String").getSelfSize() >= 4 * names.length);
    for (String name : dump.keySet()) {
      assertFalse(name.contains("/") || name.contains(";") || name.startsWith("L") && name.contains("."), name);
    }
  }

  @Test
  void largestTotalsFirstAndAtMost256() {
    assertEquals(256, raw.length, "the JVM holds more than 256 classes with instances");
    for (int i = 1; i < raw.length; i++) {
      assertTrue(raw[i - 1].getTotalSize() >= raw[i].getTotalSize(), raw[i - 1] + " before " + raw[i]);
    }
    assertTrue(raw[raw.length - 1].getCount() > 0, "a trailing class without instances is dropped");
    // R<i> grows with i: the reported ones are the largest, and not all of them fit.
    TreeSet<Integer> reported = new TreeSet<>();
    for (int i = 0; i < RANKED; i++) {
      if (dump.containsKey("heapfix.R" + i)) reported.add(i);
    }
    assertFalse(reported.isEmpty());
    assertTrue(reported.size() < RANKED);
    assertEquals(RANKED - reported.first(), reported.size(), "reported: " + reported);
  }

  @Test
  void classObjectsAreNotInstancesOfJavaLangClass() {
    long[] mirrors = histogramOf("java.lang.Class");
    assertTrue(mirrors[0] > RANKED + 500);
    HeapEntry classes = dump.get("java.lang.Class");
    if (classes != null) {
      // Only the nine primitive types' Class objects lie outside the loaded-class list.
      assertEquals(9, classes.getCount(), classes.toString());
    } else {
      // Counting the class objects would have ranked java.lang.Class among the reported.
      assertTrue(raw[raw.length - 1].getTotalSize() < mirrors[1] / 2);
    }
  }
}
