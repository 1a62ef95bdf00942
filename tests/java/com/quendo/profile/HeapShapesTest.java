// SPDX-License-Identifier: Apache-2.0
package com.quendo.profile;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.lang.management.ManagementFactory;
import java.util.HashMap;
import java.util.Map;
import javax.management.ObjectName;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The heap summary on the heap shapes that once made the walk tag every
 * object: a large map, an array of plain objects, many strings, and
 * application objects each holding an array. Whatever the shape, the dump
 * counts what the JVM's own class histogram counts, and the dump within a
 * limit gives the same figures as the unlimited one.
 */
class HeapShapesTest {
  static final int N = 100_000;
  static Object held;
  // Loaded and named before any figure is taken: loading a class and naming
  // it make objects of their own.
  static final String ITEM = new Item(0).getClass().getName();

  static final class Item {
    final long id;
    final byte[] payload = new byte[8];

    Item(long id) {
      this.id = id;
    }
  }

  /** The shape's holder and the classes whose instance counts it decides. */
  static String[] build(String shape) {
    switch (shape) {
      case "hashmap": {
        HashMap<Integer, Integer> map = new HashMap<>();
        for (int i = 0; i < N; i++) map.put(1000 + i, -1000 - i);
        held = map;
        return new String[] {"java.util.HashMap$Node", "java.lang.Integer"};
      }
      case "objects": {
        Object[] a = new Object[N];
        for (int i = 0; i < N; i++) a[i] = new Object();
        held = a;
        return new String[] {"java.lang.Object"};
      }
      case "strings": {
        String[] a = new String[N];
        for (int i = 0; i < N; i++) a[i] = "shape-" + i;
        held = a;
        return new String[] {"java.lang.String", "[B"};
      }
      default: {
        Item[] a = new Item[N];
        for (int i = 0; i < N; i++) a[i] = new Item(i);
        held = a;
        return new String[] {ITEM, "[B"};
      }
    }
  }

  static String histogramText() throws Exception {
    return (String) ManagementFactory.getPlatformMBeanServer().invoke(
        new ObjectName("com.sun.management:type=DiagnosticCommand"), "gcClassHistogram",
        new Object[] {new String[0]}, new String[] {String[].class.getName()});
  }

  static Map<String, Long> parse(String text) {
    Map<String, Long> h = new HashMap<>();
    for (String line : text.split("\n")) {
      String[] f = line.trim().split("\\s+");
      if (f.length >= 4 && f[0].endsWith(":") && f[1].matches("\\d+")) h.put(f[3], Long.parseLong(f[1]));
    }
    return h;
  }

  static Map<String, HeapEntry> byName(HeapEntry[] entries) {
    assertNotNull(entries);
    Map<String, HeapEntry> m = new HashMap<>();
    for (HeapEntry e : entries) {
      if (e != null) m.put(e.getClassName(), e);
    }
    return m;
  }

  static long count(Map<String, HeapEntry> dump, String c) {
    HeapEntry e = dump.get(c);
    return e == null ? 0 : e.getCount();
  }

  /**
   * The JVM's histogram also counts objects the reachable walk never meets
   * (held only through weak references and the VM's own tables): the
   * shape's objects are what the two differ by once the shape is built. Each
   * figure is taken before anything is parsed, so that between a histogram
   * and the dump beside it the test makes no object but the other's result.
   */
  @ParameterizedTest
  @ValueSource(strings = {"app", "hashmap", "objects", "strings"})
  void countsEqualTheJvmsClassHistogram(String shape) throws Exception {
    // The JVM's own threads allocate now and then (strings, their bytes): a
    // round that saw that is taken again, three times at most.
    for (int round = 0; ; round++) {
      held = null;
      String text0 = histogramText();
      HeapEntry[] raw0 = ProHeapDump.dump();
      String[] classes = build(shape);
      String text1 = histogramText();
      HeapEntry[] raw1 = ProHeapDump.dump();
      HeapEntry[] rawLimited = ProHeapDump.dump(1L << 30);
      Map<String, HeapEntry> dump0 = byName(raw0);
      Map<String, HeapEntry> dump1 = byName(raw1);
      Map<String, HeapEntry> limited = byName(rawLimited);
      Map<String, Long> h0 = parse(text0);
      Map<String, Long> h1 = parse(text1);
      // The limited dump also meets the first one's result: an entry, its
      // class name and the name's bytes each.
      long names = dump1.size();
      boolean equal = true;
      for (String c : classes) {
        long extra = c.equals("java.lang.String") || c.equals("[B") ? names : 0;
        equal &= count(dump1, c) - count(dump0, c) == h1.getOrDefault(c, 0L) - h0.getOrDefault(c, 0L)
            && count(limited, c) - count(dump1, c) == extra;
      }
      if (!equal && round < 2) continue;
      for (String c : classes) {
        long grown = count(dump1, c) - count(dump0, c);
        long extra = c.equals("java.lang.String") || c.equals("[B") ? names : 0;
        assertEquals(h1.getOrDefault(c, 0L) - h0.getOrDefault(c, 0L), grown, shape + ": instances of " + c);
        assertEquals(true, grown >= N, shape + ": " + c + " grew by " + grown);
        assertEquals(count(dump1, c) + extra, count(limited, c), shape + ": the limited dump, " + c);
      }
      break;
    }
    held = null;
  }
}
