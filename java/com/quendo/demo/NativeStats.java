package com.quendo.demo;

import com.quendo.health.stat.JniCpuStat;
import com.quendo.health.stat.JniNetStat;
import com.quendo.health.stat.JniVmStat;
import com.quendo.profile.HeapEntry;
import com.quendo.profile.ProHeapDump;
import com.quendo.profile.ProProfileEntry;
import com.quendo.profile.Profile;
import com.quendo.server.util.JniQuendoSystemImpl;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * What the status page asks of the OS-services library: load average, CPU
 * times, TCP states and memory from the statistics natives, the sampling
 * profiler and the heap summary. A section whose natives this build of the
 * library lacks (the portable build has no /proc) is reported as absent.
 */
final class NativeStats {
  static final String[] TCP_STATES = {
    "", "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT", "CLOSE",
    "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING", "NEW_SYN_RECV"
  };
  static final String[] CPU_FIELDS = {
    "user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal", "guest", "guest_nice"
  };

  private final JniQuendoSystemImpl system = new JniQuendoSystemImpl();
  private final JniCpuStat cpu = new JniCpuStat();
  private final JniNetStat net = new JniNetStat();
  private final JniVmStat vm = new JniVmStat();
  private int cpuCount = -2;
  private Profile profiler;
  private boolean profilerMissing;
  private boolean heapMissing;

  /** One-minute load average, or null. */
  synchronized Double loadAverage() {
    try {
      double v = system.nativeGetLoadAvg();
      return v >= 0 ? v : null;
    } catch (LinkageError e) {
      return null;
    }
  }

  /** Total CPU times in seconds by kind (all CPUs together), context switches, or null. */
  synchronized Map<String, Object> cpuTimes() {
    try {
      if (cpuCount == -2) {
        cpuCount = cpu.nativeCpuCount();
      }
      int hz = cpu.nativeJiffiesPerSecond();
      if (cpuCount < 0 || hz <= 0) {
        return null;
      }
      long[] rows = new long[(cpuCount + 1) * JniCpuStat.SLOTS];
      long[] cswitch = new long[1];
      if (cpu.nativeCpuSample(cpuCount, rows, cswitch) != 1) {
        return null;
      }
      Map<String, Object> m = new LinkedHashMap<>();
      for (int i = 0; i < CPU_FIELDS.length; i++) {
        m.put(CPU_FIELDS[i], rows[i + 1] / (double) hz);
      }
      m.put("cpus", cpuCount);
      m.put("context_switches", cswitch[0]);
      return m;
    } catch (LinkageError e) {
      cpuCount = -1;
      return null;
    }
  }

  /** Counts of IPv4 TCP sockets by state name (states with sockets only), or null. */
  synchronized Map<String, Long> tcpStates() {
    try {
      long[] counts = new long[JniNetStat.STATES];
      if (!net.nativeIsNetActive() || net.nativeNetSample(counts) != 1) {
        return null;
      }
      Map<String, Long> m = new LinkedHashMap<>();
      for (int s = 1; s < counts.length && s < TCP_STATES.length; s++) {
        if (counts[s] > 0) {
          m.put(TCP_STATES[s], counts[s]);
        }
      }
      return m;
    } catch (LinkageError e) {
      return null;
    }
  }

  /** Virtual size and resident set of this process in bytes, or null. */
  synchronized long[] memory() {
    try {
      long[] v = new long[2];
      return vm.nativeIsVmActive() && vm.nativeVmSample(v) == 1 ? v : null;
    } catch (LinkageError e) {
      return null;
    }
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
}
