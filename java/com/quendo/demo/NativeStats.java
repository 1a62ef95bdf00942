package com.quendo.demo;

import java.lang.reflect.Array;
import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * The statistics, profiler and heap natives of the OS-services library, reached
 * by name: the demo builds and runs on a library that lacks some of them (an
 * older build, or the portable one), and the status page then simply leaves the
 * missing sections out.
 */
final class NativeStats {
  static final String[] TCP_STATES = {
    "", "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT", "CLOSE",
    "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING", "NEW_SYN_RECV"
  };
  static final String[] CPU_FIELDS = {
    "user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal", "guest", "guest_nice"
  };

  private final Bound system = new Bound("com.quendo.server.util.JniQuendoSystemImpl");
  private final Bound cpu = new Bound("com.quendo.health.stat.JniCpuStat");
  private final Bound net = new Bound("com.quendo.health.stat.JniNetStat");
  private final Bound vm = new Bound("com.quendo.health.stat.JniVmStat");
  private final Bound profile = new Bound("com.quendo.profile.Profile");
  private final Bound heap = new Bound("com.quendo.profile.ProHeapDump");
  private int cpuCount = -2;
  private long profileHandle;

  /** One-minute load average, or null. */
  synchronized Double loadAverage() {
    Object v = system.call("nativeGetLoadAvg");
    return v instanceof Double && (Double) v >= 0 ? (Double) v : null;
  }

  /** Total CPU times in seconds by kind (all CPUs together), context switches, or null. */
  synchronized Map<String, Double> cpuTimes() {
    if (cpuCount == -2) {
      Object n = cpu.call("nativeCpuCount");
      cpuCount = n instanceof Integer ? (Integer) n : -1;
    }
    Object hz = cpu.call("nativeJiffiesPerSecond");
    if (cpuCount < 0 || !(hz instanceof Integer) || (Integer) hz <= 0) {
      return null;
    }
    long[] rows = new long[(cpuCount + 1) * 12];
    long[] cswitch = new long[1];
    Object r = cpu.call("nativeCpuSample", cpuCount, rows, cswitch);
    if (!Integer.valueOf(1).equals(r)) {
      return null;
    }
    Map<String, Double> m = new LinkedHashMap<>();
    double ticks = (Integer) hz;
    for (int i = 0; i < CPU_FIELDS.length; i++) {
      m.put(CPU_FIELDS[i], rows[i + 1] / ticks);
    }
    m.put("cpus", (double) cpuCount);
    m.put("context_switches", (double) cswitch[0]);
    return m;
  }

  /** Counts of IPv4 TCP sockets by state name (states with sockets only), or null. */
  synchronized Map<String, Long> tcpStates() {
    if (!Boolean.TRUE.equals(net.call("nativeIsNetActive"))) {
      return null;
    }
    long[] counts = new long[13];
    if (!Integer.valueOf(1).equals(net.call("nativeNetSample", (Object) counts))) {
      return null;
    }
    Map<String, Long> m = new LinkedHashMap<>();
    for (int s = 1; s < counts.length; s++) {
      if (counts[s] > 0) {
        m.put(TCP_STATES[s], counts[s]);
      }
    }
    return m;
  }

  /** Virtual size and resident set of this process in bytes, or null. */
  synchronized long[] memory() {
    if (!Boolean.TRUE.equals(vm.call("nativeIsVmActive"))) {
      return null;
    }
    long[] v = new long[2];
    return Integer.valueOf(1).equals(vm.call("nativeVmSample", (Object) v)) ? v : null;
  }

  /** Takes one sample of every thread's stack; false when the profiler is not there. */
  synchronized boolean sample(int depth) {
    if (profileHandle == 0) {
      Object h = profile.call("nativeCreateProfile", 4096);
      if (!(h instanceof Long) || (Long) h == 0) {
        return false;
      }
      profileHandle = (Long) h;
    }
    return Boolean.TRUE.equals(profile.call("nativeProfile", profileHandle, depth));
  }

  /** The most frequent sampled stacks, each as its field values; null without a profiler. */
  synchronized List<Map<String, Object>> topStacks(int max) {
    if (profileHandle == 0) {
      return null;
    }
    return describe(profile.call("nativeDisplay", profileHandle), max);
  }

  /** The per-class heap summary, largest first; null when it cannot be taken. */
  synchronized List<Map<String, Object>> heapHistogram(int max) {
    return describe(heap.call("nativeHeapDump"), max);
  }

  /**
   * The entries of an array the profiler or heap natives returned, each read as
   * its fields by name, so this page needs no compile-time tie to their classes.
   */
  private static List<Map<String, Object>> describe(Object array, int max) {
    if (array == null || !array.getClass().isArray()) {
      return null;
    }
    List<Map<String, Object>> out = new ArrayList<>();
    for (int i = 0; i < Array.getLength(array) && out.size() < max; i++) {
      Object e = Array.get(array, i);
      if (e == null) {
        continue;
      }
      Map<String, Object> m = new LinkedHashMap<>();
      for (Class<?> c = e.getClass(); c != null && c != Object.class; c = c.getSuperclass()) {
        for (Field f : c.getDeclaredFields()) {
          if (java.lang.reflect.Modifier.isStatic(f.getModifiers())) {
            continue;
          }
          try {
            f.setAccessible(true);
            m.putIfAbsent(f.getName().replaceFirst("^_", ""), f.get(e));
          } catch (ReflectiveOperationException | RuntimeException ignored) {
            // A field this page cannot read is left out.
          }
        }
      }
      out.add(m);
    }
    return out;
  }

  /** A class of the library found by name, with its natives called by name. */
  private static final class Bound {
    private final String className;
    private Object target;
    private boolean missing;

    Bound(String className) {
      this.className = className;
    }

    Object call(String name, Object... args) {
      if (missing) {
        return null;
      }
      try {
        if (target == null) {
          Class<?> c = Class.forName(className);
          target = c.getDeclaredConstructor().newInstance();
        }
        for (Method m : target.getClass().getDeclaredMethods()) {
          if (m.getName().equals(name) && m.getParameterCount() == args.length) {
            m.setAccessible(true);
            return m.invoke(target, args);
          }
        }
        return null;
      } catch (ReflectiveOperationException | LinkageError | RuntimeException e) {
        // Class absent, or its natives not bound by this build of the library.
        missing = true;
        return null;
      }
    }
  }
}
