// SPDX-License-Identifier: Apache-2.0
package com.quendo.status;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.function.LongSupplier;

/**
 * The figures of the charts over the last minutes: one reading of every
 * source per tick, turned into rates and percentages against the tick before,
 * kept in a ring of fixed size. A chart whose source has nothing to report
 * (no /proc) is marked unavailable and keeps no values.
 */
final class History {
  /** Everything read at one tick; the charts compare two of these. */
  static final class Reading {
    long nanos;
    SystemProbes.Cpu cpu;
    long[] memory;
    long[] tcp;
    final List<long[]> app = new ArrayList<>();
  }

  /** Turns two readings (the earlier may be null) into one value per series, or null when unavailable. */
  interface Source {
    double[] values(Reading before, Reading now, double seconds);
  }

  static final class Chart {
    final String id;
    final String title;
    final String unit;
    final String[] names;
    final Source source;
    /** Series all zero over the window are left out (the many TCP states nobody is in). */
    final boolean dropZeroSeries;
    final double[][] ring;
    boolean available = true;

    Chart(String id, String title, String unit, String[] names, Source source, boolean dropZeroSeries,
        int capacity) {
      this.id = id;
      this.title = title;
      this.unit = unit;
      this.names = names;
      this.source = source;
      this.dropZeroSeries = dropZeroSeries;
      this.ring = new double[names.length][capacity];
    }
  }

  private final SystemProbes probes;
  private final List<Chart> charts = new ArrayList<>();
  private final List<LongSupplier[]> appSources = new ArrayList<>();
  private final int capacity;
  private final double[] times;
  private int size;
  private int next;
  private Reading last;

  History(SystemProbes probes, int capacity) {
    this.probes = probes;
    this.capacity = capacity;
    this.times = new double[capacity];
  }

  /** An application chart: the suppliers' values as they are, or their change per second. */
  synchronized void addAppChart(String title, String unit, boolean perSecond, Map<String, LongSupplier> series) {
    int index = appSources.size();
    appSources.add(series.values().toArray(new LongSupplier[0]));
    String[] names = series.keySet().toArray(new String[0]);
    Source source = (before, now, seconds) -> {
      long[] v = now.app.get(index);
      double[] out = new double[v.length];
      for (int i = 0; i < v.length; i++) {
        out[i] = !perSecond ? v[i]
            : before == null ? Double.NaN : (v[i] - before.app.get(index)[i]) / seconds;
      }
      return out;
    };
    charts.add(new Chart("app" + index, title, unit, names, source, false, capacity));
  }

  /** The machine's charts, after the application's. */
  // The handler may be started again after a stop; the machine's charts are added once.
  private boolean systemCharts;

  synchronized void addSystemCharts() {
    if (systemCharts) {
      return;
    }
    systemCharts = true;
    charts.add(new Chart("cpu", "CPU use", "%", new String[] {"user", "system", "iowait", "steal"},
        History::cpuPercent, false, capacity));
    charts.add(new Chart("context_switches", "Context switches", "/s", new String[] {"switches"},
        (before, now, seconds) -> now.cpu == null ? null : new double[] {before == null || before.cpu == null
            ? Double.NaN : (now.cpu.contextSwitches - before.cpu.contextSwitches) / seconds},
        false, capacity));
    charts.add(new Chart("memory", "Resident memory", "MiB", new String[] {"resident"},
        (before, now, seconds) -> now.memory == null ? null : new double[] {now.memory[1] / 1048576.0},
        false, capacity));
    String[] states = new String[SystemProbes.TCP_STATES.length - 1];
    System.arraycopy(SystemProbes.TCP_STATES, 1, states, 0, states.length);
    charts.add(new Chart("tcp", "TCP sockets by state, IPv4 and IPv6", "", states,
        (before, now, seconds) -> {
          if (now.tcp == null) {
            return null;
          }
          double[] out = new double[states.length];
          for (int i = 0; i < out.length; i++) {
            out[i] = now.tcp[i + 1];
          }
          return out;
        }, true, capacity));
  }

  static double[] cpuPercent(Reading before, Reading now, double seconds) {
    if (now.cpu == null) {
      return null;
    }
    double[] out = {Double.NaN, Double.NaN, Double.NaN, Double.NaN};
    if (before == null || before.cpu == null) {
      return out;
    }
    long total = 0;
    long[] d = new long[SystemProbes.CPU_FIELDS.length];
    for (int i = 0; i < d.length; i++) {
      d[i] = now.cpu.ticks[i] - before.cpu.ticks[i];
      if (i < SystemProbes.CPU_TOTAL_FIELDS) {
        total += d[i];
      }
    }
    if (total <= 0) {
      return out;
    }
    // user and nice are both time in user mode; irq and softirq are system time.
    out[0] = 100.0 * (d[0] + d[1]) / total;
    out[1] = 100.0 * (d[2] + d[5] + d[6]) / total;
    out[2] = 100.0 * d[4] / total;
    out[3] = 100.0 * d[7] / total;
    return out;
  }

  /** Reads every source once and appends the tick's values. */
  void tick() {
    Reading r = new Reading();
    r.cpu = probes.cpu();
    r.memory = probes.memory();
    long[] v4 = probes.tcp(false);
    long[] v6 = probes.tcp(true);
    if (v4 != null || v6 != null) {
      r.tcp = new long[SystemProbes.TCP_STATES.length];
      for (int i = 0; i < r.tcp.length; i++) {
        r.tcp[i] = (v4 == null ? 0 : v4[i]) + (v6 == null ? 0 : v6[i]);
      }
    }
    synchronized (this) {
      for (LongSupplier[] sources : appSources) {
        long[] v = new long[sources.length];
        for (int i = 0; i < v.length; i++) {
          v[i] = sources[i].getAsLong();
        }
        r.app.add(v);
      }
      r.nanos = System.nanoTime();
      Reading before = last;
      double seconds = before == null ? 1 : Math.max(1e-3, (r.nanos - before.nanos) / 1e9);
      for (Chart c : charts) {
        double[] v = c.source.values(before, r, seconds);
        c.available = v != null;
        for (int s = 0; s < c.names.length; s++) {
          c.ring[s][next] = v == null ? Double.NaN : v[s];
        }
      }
      times[next] = System.currentTimeMillis();
      next = (next + 1) % capacity;
      size = Math.min(size + 1, capacity);
      last = r;
    }
  }

  /** The window as JSON-ready maps: the times, and per chart its series oldest first. */
  synchronized Map<String, Object> toMap() {
    Map<String, Object> m = new LinkedHashMap<>();
    // Wall-clock milliseconds of each tick, for the time axis.
    m.put("t", window(times));
    List<Object> out = new ArrayList<>();
    for (Chart c : charts) {
      Map<String, Object> cm = new LinkedHashMap<>();
      cm.put("id", c.id);
      cm.put("title", c.title);
      cm.put("unit", c.unit);
      cm.put("available", c.available && size > 0);
      List<Object> series = new ArrayList<>();
      for (int s = 0; s < c.names.length; s++) {
        double[] values = window(c.ring[s]);
        if (c.dropZeroSeries && allZero(values)) {
          continue;
        }
        Map<String, Object> sm = new LinkedHashMap<>();
        sm.put("name", c.names[s]);
        sm.put("values", values);
        series.add(sm);
      }
      cm.put("series", c.available ? series : List.of());
      out.add(cm);
    }
    m.put("charts", out);
    return m;
  }

  private static boolean allZero(double[] values) {
    for (double v : values) {
      if (v != 0 && !Double.isNaN(v)) {
        return false;
      }
    }
    return true;
  }

  private double[] window(double[] ring) {
    double[] out = new double[size];
    for (int i = 0; i < size; i++) {
      out[i] = ring[(next - size + i + capacity) % capacity];
    }
    return out;
  }

}
