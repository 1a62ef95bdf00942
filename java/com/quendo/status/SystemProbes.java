// SPDX-License-Identifier: Apache-2.0
package com.quendo.status;

import com.quendo.health.stat.JniCpuStat;
import com.quendo.health.stat.JniNetStat;
import com.quendo.health.stat.JniVmStat;
import com.quendo.server.util.JniQuendoSystemImpl;
import java.util.LinkedHashMap;
import java.util.Map;

/**
 * The machine's figures from the statistics natives: load average, CPU time,
 * TCP sockets by state (IPv4 and IPv6) and this process's memory. A figure
 * whose natives this build of the library lacks (the portable build has no
 * /proc) comes back as null, and is not asked for again.
 */
final class SystemProbes {
  static final String[] TCP_STATES = {
    "", "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT", "CLOSE",
    "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING", "NEW_SYN_RECV"
  };
  static final String[] CPU_FIELDS = {
    "user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal", "guest", "guest_nice"
  };
  /**
   * The kernel's time kinds that add up to all the time there was; guest time
   * is already counted in user and nice.
   */
  static final int CPU_TOTAL_FIELDS = 8;

  /** One reading of the CPU counters: ticks per kind of all CPUs together. */
  static final class Cpu {
    final long[] ticks = new long[CPU_FIELDS.length];
    long contextSwitches;
    int cpus;
    int hz;
  }

  private final JniQuendoSystemImpl system = new JniQuendoSystemImpl();
  private final JniCpuStat cpu = new JniCpuStat();
  private final JniNetStat net = new JniNetStat();
  private final JniVmStat vm = new JniVmStat();
  /** -2 until the natives are first asked; negative when the CPUs cannot be counted. */
  private int cpuCount = -2;
  private int hz;
  /**
   * Whether the TCP tables and this process's memory can be read; null until asked. The asking
   * opens what the samples read, so it is done once and not on every sample.
   */
  private Boolean netActive;
  private Boolean vmActive;

  /** One-minute load average, or null. */
  synchronized Double loadAverage() {
    try {
      double v = system.nativeGetLoadAvg();
      return v >= 0 ? v : null;
    } catch (LinkageError e) {
      return null;
    }
  }

  /** The CPU counters now, or null. */
  synchronized Cpu cpu() {
    try {
      if (cpuCount == -2) {
        cpuCount = cpu.nativeCpuCount();
        hz = cpuCount < 0 ? 0 : cpu.nativeJiffiesPerSecond();
      }
      if (hz <= 0) {
        return null;
      }
      long[] rows = new long[(cpuCount + 1) * JniCpuStat.SLOTS];
      long[] cswitch = new long[1];
      if (cpu.nativeCpuSample(cpuCount, rows, cswitch) != 1) {
        return null;
      }
      Cpu c = new Cpu();
      System.arraycopy(rows, 1, c.ticks, 0, CPU_FIELDS.length);
      c.contextSwitches = cswitch[0];
      c.cpus = cpuCount;
      c.hz = hz;
      return c;
    } catch (LinkageError e) {
      cpuCount = -1;
      return null;
    }
  }

  /** Total CPU times in seconds by kind, the CPU count and the context switches; null without. */
  Map<String, Object> cpuTimes() {
    Cpu c = cpu();
    if (c == null) {
      return null;
    }
    Map<String, Object> m = new LinkedHashMap<>();
    for (int i = 0; i < CPU_FIELDS.length; i++) {
      m.put(CPU_FIELDS[i], c.ticks[i] / (double) c.hz);
    }
    m.put("cpus", c.cpus);
    m.put("context_switches", c.contextSwitches);
    return m;
  }

  /**
   * TCP sockets by kernel state code: IPv4 alone when {@code ipv6} is false,
   * IPv6 alone otherwise; null when they cannot be counted.
   */
  synchronized long[] tcp(boolean ipv6) {
    try {
      if (netActive == null) {
        netActive = net.nativeIsNetActive();
      }
      if (!netActive) {
        return null;
      }
      long[] counts = new long[JniNetStat.STATES];
      int r = ipv6 ? net.nativeNet6Sample(counts) : net.nativeNetSample(counts);
      return r == 1 ? counts : null;
    } catch (LinkageError e) {
      netActive = false;
      return null;
    }
  }

  /** The states that have sockets, by name; null when they cannot be counted. */
  static Map<String, Long> byName(long[] counts) {
    if (counts == null) {
      return null;
    }
    Map<String, Long> m = new LinkedHashMap<>();
    for (int s = 1; s < counts.length && s < TCP_STATES.length; s++) {
      if (counts[s] > 0) {
        m.put(TCP_STATES[s], counts[s]);
      }
    }
    return m;
  }

  /** Virtual size and resident set of this process in bytes, or null. */
  synchronized long[] memory() {
    try {
      if (vmActive == null) {
        vmActive = vm.nativeIsVmActive();
      }
      if (!vmActive) {
        return null;
      }
      long[] v = new long[2];
      return vm.nativeVmSample(v) == 1 ? v : null;
    } catch (LinkageError e) {
      vmActive = false;
      return null;
    }
  }
}
