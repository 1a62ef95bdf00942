// SPDX-License-Identifier: Apache-2.0
package com.quendo.status;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.profile.ProProfileEntry;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.LongSupplier;
import org.junit.jupiter.api.Test;

/** The status views' forms on fixed input: stack names and filters, JSON, the charts' arithmetic. */
class StatusFormsTest {
  private static ProProfileEntry entry(int state, long count, String... frames) {
    ProProfileEntry e = new ProProfileEntry(state, count, count);
    // Innermost first, as the native export adds them; "cls#method#arg".
    for (String f : frames) {
      String[] p = f.split("#", -1);
      e.addStack(p[0].isEmpty() ? null : p[0], p[1].isEmpty() ? null : p[1], p.length > 2 ? p[2] : null);
    }
    return e;
  }

  private static final int RUNNABLE = ProProfileEntry.STATE_ALIVE | ProProfileEntry.STATE_RUNNABLE;

  @Test
  void foldedStacksNameFramesOutermostFirstAndKeepTheFormatIntact() {
    ProProfileEntry[] entries = {
      entry(RUNNABLE, 7, "a.B#inner", "a.B#outer", "java.lang.Thread#run"),
      entry(RUNNABLE, 3, "#", "a.B#outer"),
      entry(RUNNABLE, 2, "sql.Stmt#execute#select a; drop\nb", "a.B#outer"),
      entry(RUNNABLE, 5),  // no Java frames: left out
      entry(RUNNABLE, 0, "a.B#never"),  // no samples: left out
      null,
    };
    assertEquals("java.lang.Thread.run;a.B.outer;a.B.inner 7\n"
        + "a.B.outer;?.? 3\n"
        + "a.B.outer;sql.Stmt.execute(\"select a, drop b\") 2\n",
        FlameGraph.collapsed(FlameGraph.stacks(entries, true)));
  }

  @Test
  void idleThreadsAreThoseWaitingOrWithoutJavaFrames() {
    Object[][] cases = {
      {"parked", ProProfileEntry.STATE_ALIVE | ProProfileEntry.STATE_PARKED | ProProfileEntry.STATE_WAITING,
        new String[] {"a.B#work"}, true},
      {"sleeping", ProProfileEntry.STATE_ALIVE | ProProfileEntry.STATE_SLEEPING, new String[] {"a.B#work"}, true},
      {"in Object.wait", ProProfileEntry.STATE_ALIVE | ProProfileEntry.STATE_IN_OBJECT_WAIT,
        new String[] {"a.B#work"}, true},
      {"runnable when first seen, parking", RUNNABLE, new String[] {"jdk.internal.misc.Unsafe#park", "a.B#w"}, true},
      {"the reference handler", RUNNABLE,
        new String[] {"java.lang.ref.Reference#waitForReferencePendingList", "java.lang.ref.Reference#run"}, true},
      {"no Java frames", RUNNABLE, new String[0], true},
      {"running", RUNNABLE, new String[] {"a.B#work"}, false},
      {"blocked in a read", RUNNABLE | ProProfileEntry.STATE_IN_NATIVE,
        new String[] {"com.quendo.jni.JniSocketImpl#readNative", "a.B#serve"}, true},
      {"a TLS read waiting for a record", RUNNABLE | ProProfileEntry.STATE_IN_NATIVE,
        new String[] {"com.quendo.jni.JniStream#readNonBlockNative", "a.B#serve"}, true},
      {"a write waiting for room", RUNNABLE | ProProfileEntry.STATE_IN_NATIVE,
        new String[] {"com.quendo.jni.JniSocketImpl#writeSendfileNative", "a.B#serve"}, true},
      {"waiting for a child", RUNNABLE | ProProfileEntry.STATE_IN_NATIVE,
        new String[] {"com.quendo.jni.JniProcess#waitpid", "a.B#reap"}, true},
      {"a read that never waits", RUNNABLE | ProProfileEntry.STATE_IN_NATIVE,
        new String[] {"com.quendo.jni.JniSocketImpl#readNow", "a.B#serve"}, false},
      {"waiting for a connection", RUNNABLE | ProProfileEntry.STATE_IN_NATIVE,
        new String[] {"com.quendo.jni.JniSocketImpl#nativeAccept"}, true},
      {"in select", RUNNABLE | ProProfileEntry.STATE_IN_NATIVE,
        new String[] {"com.quendo.jni.SelectManagerJni#selectNative", "a.B#loop"}, true},
      {"waiting for readiness", RUNNABLE | ProProfileEntry.STATE_IN_NATIVE,
        new String[] {"com.quendo.jni.SelectManagerJni#waitNative"}, true},
      {"an event loop's own wait", RUNNABLE | ProProfileEntry.STATE_IN_NATIVE,
        new String[] {"com.quendo.jni.SelectManagerJni#pollEventsNative"}, true},
      {"registering with the select manager", RUNNABLE | ProProfileEntry.STATE_IN_NATIVE,
        new String[] {"com.quendo.jni.SelectManagerJni#addNative"}, false},
      {"the sampler in its sample", RUNNABLE | ProProfileEntry.STATE_IN_NATIVE,
        new String[] {"com.quendo.profile.Profile#nativeProfileCpu"}, true},
      {"blocked on a monitor", ProProfileEntry.STATE_ALIVE | ProProfileEntry.STATE_BLOCKED_ON_MONITOR_ENTER,
        new String[] {"a.B#work"}, false},
    };
    for (Object[] c : cases) {
      ProProfileEntry e = entry((Integer) c[1], 1, (String[]) c[2]);
      boolean idle = (Boolean) c[3];
      assertEquals(idle, FlameGraph.idle(FlameGraph.stacks(new ProProfileEntry[] {e}, true).get(0)), (String) c[0]);
      assertEquals(idle ? 0 : 1, FlameGraph.stacks(new ProProfileEntry[] {e}, false).size(), (String) c[0]);
    }
  }

  @Test
  void flameGraphMergesStacksIntoFramesThatSpanTheirSamples() {
    ProProfileEntry[] entries = {
      entry(RUNNABLE, 6, "a#x", "a#main"),
      entry(RUNNABLE, 4, "a#y", "a#main"),
      entry(RUNNABLE, 2, "a#x", "a#other"),
    };
    String svg = FlameGraph.svg(FlameGraph.stacks(entries, true), "t<&>");
    assertTrue(svg.contains("data-total=\"12\""), svg);
    assertTrue(svg.contains(">t&lt;&amp;&gt;</text>"), svg);
    // Children in name order, each starting where its elder sibling ends.
    String[] frames = {
      "data-n=\"all\" data-s=\"0\" data-c=\"12\" data-d=\"0\"",
      "data-n=\"a.main\" data-s=\"0\" data-c=\"10\" data-d=\"1\"",
      "data-n=\"a.x\" data-s=\"0\" data-c=\"6\" data-d=\"2\"",
      "data-n=\"a.y\" data-s=\"6\" data-c=\"4\" data-d=\"2\"",
      "data-n=\"a.other\" data-s=\"10\" data-c=\"2\" data-d=\"1\"",
      "data-n=\"a.x\" data-s=\"10\" data-c=\"2\" data-d=\"2\"",
    };
    int at = 0;
    for (String f : frames) {
      int i = svg.indexOf(f, at);
      assertTrue(i >= 0, f + " after " + at + " in " + svg);
      at = i;
    }
    assertTrue(svg.contains("<title>a.y (4 samples, 33.33%)</title>"), svg);
  }

  @Test
  void jsonIsSafeInsideAPageAndHasNoNaN() {
    Map<String, Object> m = new LinkedHashMap<>();
    m.put("s", "</script>\"\\\u2028\n");
    m.put("whole", 3.0);
    m.put("fraction", 0.12345);
    m.put("missing", Double.NaN);
    m.put("values", new double[] {1, Double.NaN, 2.5});
    m.put("list", List.of(1L, true));
    m.put("none", null);
    assertEquals("{\"s\":\"\\u003c/script\\u003e\\\"\\\\\\u2028\\u000a\",\"whole\":3,\"fraction\":0.123,"
        + "\"missing\":null,\"values\":[1,null,2.5],\"list\":[1,true],\"none\":null}", Json.of(m));
    assertEquals("a&lt;b&gt;&amp;&quot;&#39;?", Json.xml("a<b>&\"'\u0001"));
  }

  private static History.Reading cpu(long... ticks) {
    History.Reading r = new History.Reading();
    r.cpu = new SystemProbes.Cpu();
    System.arraycopy(ticks, 0, r.cpu.ticks, 0, ticks.length);
    return r;
  }

  @Test
  void cpuShareLeavesGuestTimeOutOfTheTotal() {
    // user nice system idle iowait irq softirq steal guest guest_nice
    History.Reading before = cpu(1000, 0, 500, 5000, 10, 0, 0, 0, 300, 0);
    History.Reading now = cpu(1010, 10, 505, 5070, 13, 1, 1, 0, 305, 0);
    assertArrayEquals(new double[] {20, 7, 3, 0}, History.cpuPercent(before, now, 1), 1e-9);
    double[] first = History.cpuPercent(null, now, 1);
    assertTrue(Double.isNaN(first[0]) && Double.isNaN(first[3]), "no share without a reading before");
    assertEquals(null, History.cpuPercent(before, new History.Reading(), 1), "no CPU figures at all");
  }

  @Test
  @SuppressWarnings("unchecked")
  void aHandlerStartedAgainKeepsOneSetOfCharts() {
    // start() after a stop() adds the machine's charts again.
    History h = new History(new SystemProbes(), 3);
    h.addSystemCharts();
    int once = ((List<Object>) h.toMap().get("charts")).size();
    h.addSystemCharts();
    assertEquals(once, ((List<Object>) h.toMap().get("charts")).size());
  }

  @Test
  @SuppressWarnings("unchecked")
  void historyKeepsTheLastPointsAndRatesStartAtTheSecond() {
    History h = new History(new SystemProbes(), 3);
    AtomicLong gauge = new AtomicLong();
    AtomicLong counter = new AtomicLong();
    Map<String, LongSupplier> g = new LinkedHashMap<>();
    g.put("level", gauge::get);
    h.addAppChart("Level", "", false, g);
    h.addAppChart("Rate", "/s", true, Map.of("count", counter::get));
    for (int i = 1; i <= 5; i++) {
      gauge.set(i);
      counter.addAndGet(1000);
      h.tick();
      if (i == 1) {
        List<Object> charts = (List<Object>) h.toMap().get("charts");
        double[] rate = series(charts.get(1));
        assertEquals(1, rate.length);
        assertTrue(Double.isNaN(rate[0]), "a rate needs two readings");
      }
    }
    Map<String, Object> m = h.toMap();
    assertEquals(3, ((double[]) m.get("t")).length);
    List<Object> charts = (List<Object>) m.get("charts");
    assertArrayEquals(new double[] {3, 4, 5}, series(charts.get(0)));
    for (double r : series(charts.get(1))) {
      assertTrue(r > 0 && Double.isFinite(r), "per second: " + r);
    }
    List<String> ids = new ArrayList<>();
    charts.forEach(c -> ids.add((String) ((Map<String, Object>) c).get("id")));
    assertEquals(List.of("app0", "app1"), ids);
  }

  @SuppressWarnings("unchecked")
  private static double[] series(Object chart) {
    List<Object> series = (List<Object>) ((Map<String, Object>) chart).get("series");
    return (double[]) ((Map<String, Object>) series.get(0)).get("values");
  }
}
