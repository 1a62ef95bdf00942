package com.quendo.demo;

import com.quendo.profile.HeapEntry;
import com.quendo.profile.ProHeapDump;
import com.quendo.profile.ProProfileEntry;
import com.quendo.profile.Profile;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * What the status page asks of the OS-services library: the machine statistics,
 * reached by class and method name so that the page still works on a build
 * without them (it leaves those sections out), and the sampling profiler and
 * heap summary.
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
  private int cpuCount = -2;
  private Profile profiler;
  private boolean profilerMissing;
  private boolean heapMissing;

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
    if (profiler == null && !profilerMissing) {
      try {
        Profile p = new Profile(4096);
        if (p.isActive()) {
          profiler = p;
        }
      } catch (LinkageError e) {
        // this build of the library has no profiler
      }
      profilerMissing = profiler == null;
    }
    return profiler != null && profiler.sample(depth);
  }

  /** The most frequent sampled stacks; null without a profiler. */
  synchronized List<Map<String, Object>> topStacks(int max) {
    if (profiler == null) {
      return null;
    }
    ProProfileEntry[] entries = profiler.display();
    List<Map<String, Object>> out = new ArrayList<>();
    if (entries == null) {
      return out;
    }
    for (ProProfileEntry e : entries) {
      if (e == null || out.size() >= max) {
        continue;
      }
      Map<String, Object> m = new LinkedHashMap<>();
      m.put("samples", e.getCount());
      m.put("state", threadState(e.getState()));
      StringBuilder frames = new StringBuilder();
      for (ProProfileEntry.Frame f : e.getStack()) {
        if (frames.length() > 0) {
          frames.append('\n');
        }
        frames.append(f);
      }
      m.put("stack", frames.toString());
      out.add(m);
    }
    return out;
  }

  private static String threadState(int state) {
    if ((state & ProProfileEntry.STATE_BLOCKED_ON_MONITOR_ENTER) != 0) {
      return "blocked";
    }
    if ((state & ProProfileEntry.STATE_IN_NATIVE) != 0) {
      return "runnable, in native";
    }
    if ((state & ProProfileEntry.STATE_RUNNABLE) != 0) {
      return "runnable";
    }
    if ((state & ProProfileEntry.STATE_WAITING) != 0) {
      return "waiting";
    }
    return (state & ProProfileEntry.STATE_TERMINATED) != 0 ? "terminated" : "other";
  }

  /** The per-class heap summary, largest first; null when it cannot be taken. */
  synchronized List<Map<String, Object>> heapHistogram(int max) {
    if (heapMissing) {
      return null;
    }
    HeapEntry[] entries;
    try {
      entries = ProHeapDump.dump();
    } catch (LinkageError e) {
      heapMissing = true;
      return null;
    }
    if (entries == null) {
      return null;
    }
    List<Map<String, Object>> out = new ArrayList<>();
    for (HeapEntry e : entries) {
      if (e == null || out.size() >= max) {
        continue;
      }
      Map<String, Object> m = new LinkedHashMap<>();
      m.put("class", e.getClassName());
      m.put("instances", e.getCount());
      m.put("bytes", e.getSelfSize());
      m.put("bytes_held", e.getChildSize());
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
