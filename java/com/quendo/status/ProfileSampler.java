// SPDX-License-Identifier: Apache-2.0
package com.quendo.status;

import com.quendo.profile.ProProfileEntry;
import com.quendo.profile.Profile;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.LinkedHashMap;
import java.util.Map;

/**
 * The profiles behind the flame graph. A daemon thread samples every thread's
 * stack at a fixed interval into a wall-clock profile and, where the JVM
 * measures thread CPU time, into a CPU profile weighted by the CPU each thread
 * used since its sample before; it measures what each sample costs it (wall
 * time, and its own CPU time). The allocation profile is fed by the JVM's
 * allocation samples instead, on the allocating threads, while it is started.
 */
final class ProfileSampler {
  static final int CAPACITY = 4096;
  static final int DEPTH = 32;

  /** What a profile's stacks weigh. */
  enum Mode {
    WALL("samples"), CPU("\u00b5s of CPU"), ALLOC("bytes");

    final String unit;

    Mode(String unit) {
      this.unit = unit;
    }

    /** The mode a query names (cpu, wall, alloc); null for any other. */
    static Mode of(String name) {
      for (Mode m : values()) {
        if (m.name().equalsIgnoreCase(name)) {
          return m;
        }
      }
      return null;
    }
  }

  private Profile profile;
  private Profile cpuProfile;
  private boolean cpuMissing;
  private Profile allocProfile;
  private boolean allocRunning;
  private int allocInterval = Profile.ALLOC_INTERVAL;
  private boolean missing;
  private Thread thread;
  private int intervalMs = 100;
  private long samples;
  private long wallNanos;
  private long cpuNanos;
  private long runningNanos;
  private long startedAt;

  /** The cache, created on first need; null when this build of the library has no profiler. */
  synchronized Profile profile() {
    if (profile == null && !missing) {
      try {
        Profile p = new Profile(CAPACITY);
        if (p.isActive()) {
          profile = p;
        }
      } catch (LinkageError e) {
        // no profiler in this build of the library
      }
      missing = profile == null;
    }
    return profile;
  }

  /** Starts sampling every {@code ms} milliseconds (or changes the interval); false without a profiler. */
  synchronized boolean start(int ms) {
    Profile p = profile();
    if (p == null || ms <= 0) {
      return false;
    }
    intervalMs = ms;
    if (thread != null) {
      return true;
    }
    Thread t = new Thread(this::run, "status-profiler");
    t.setDaemon(true);
    thread = t;
    startedAt = System.nanoTime();
    t.start();
    return true;
  }

  /** Stops sampling; what was recorded stays. */
  void stop() {
    Thread t;
    synchronized (this) {
      t = thread;
      if (t == null) {
        return;
      }
      thread = null;
      runningNanos += System.nanoTime() - startedAt;
      t.interrupt();
    }
    try {
      t.join(2000);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  /** Starts the allocation profile, one sample per {@code intervalBytes} allocated; false without one. */
  synchronized boolean startAllocations(int intervalBytes) {
    if (profile() == null) {
      return false;
    }
    if (allocProfile == null) {
      Profile p = Profile.forAllocations(CAPACITY);
      if (!p.isActive()) {
        return false;
      }
      allocProfile = p;
    }
    allocRunning = Profile.startAllocations(allocProfile, intervalBytes, DEPTH);
    if (allocRunning) {
      allocInterval = intervalBytes;
    }
    return allocRunning;
  }

  /** Stops the allocation profile; what was recorded stays. */
  synchronized void stopAllocations() {
    if (allocRunning) {
      Profile.stopAllocations();
      allocRunning = false;
    }
  }

  /** Forgets every recorded stack and the cost figures. */
  synchronized void reset() {
    if (profile != null) {
      profile.clear();
    }
    if (cpuProfile != null) {
      cpuProfile.clear();
    }
    if (allocProfile != null) {
      allocProfile.clear();
    }
    samples = 0;
    wallNanos = 0;
    cpuNanos = 0;
    runningNanos = 0;
    startedAt = System.nanoTime();
  }

  /** The recorded stacks of one mode, heaviest first (never null). */
  ProProfileEntry[] entries(Mode mode) {
    Profile p = profile();
    ProProfileEntry[] e = null;
    if (p != null) {
      switch (mode) {
        case WALL:
          e = p.display();
          break;
        case CPU:
          Profile c = cpuProfile();
          e = c == null ? null : c.displayWeighted();
          break;
        default:
          Profile a;
          synchronized (this) {
            a = allocProfile;
          }
          e = a == null ? null : a.displayWeighted();
      }
    }
    return e == null ? new ProProfileEntry[0] : e;
  }

  /** The CPU profile; null when the JVM does not measure thread CPU time. */
  synchronized Profile cpuProfile() {
    if (cpuProfile == null && !cpuMissing && profile() != null) {
      Profile c = new Profile(CAPACITY);
      // One sample tells whether the JVM measures thread CPU time.
      if (c.isActive() && c.sample(0, c)) {
        c.clear();
        cpuProfile = c;
      }
      cpuMissing = cpuProfile == null;
    }
    return cpuProfile;
  }

  private void run() {
    ThreadMXBean mx = ManagementFactory.getThreadMXBean();
    boolean cpuTime = mx.isCurrentThreadCpuTimeSupported();
    while (true) {
      int ms;
      synchronized (this) {
        if (thread != Thread.currentThread()) {
          return;
        }
        ms = intervalMs;
      }
      long c0 = cpuTime ? mx.getCurrentThreadCpuTime() : 0;
      long t0 = System.nanoTime();
      Profile c = cpuProfile();
      if (c == null || !profile.sample(DEPTH, c)) {
        profile.sample(DEPTH);
      }
      long wall = System.nanoTime() - t0;
      long cpu = cpuTime ? mx.getCurrentThreadCpuTime() - c0 : 0;
      synchronized (this) {
        samples++;
        wallNanos += wall;
        cpuNanos += cpu;
      }
      try {
        Thread.sleep(ms);
      } catch (InterruptedException e) {
        return;
      }
    }
  }

  /** What the page shows of the sampler. */
  synchronized Map<String, Object> status() {
    Map<String, Object> m = new LinkedHashMap<>();
    m.put("available", profile() != null);
    m.put("running", thread != null);
    m.put("interval_ms", intervalMs);
    m.put("samples", samples);
    double seconds = (runningNanos + (thread != null ? System.nanoTime() - startedAt : 0)) / 1e9;
    m.put("samples_per_second", seconds > 0 ? samples / seconds : 0.0);
    m.put("cost_us_per_sample", samples > 0 ? wallNanos / 1e3 / samples : 0.0);
    m.put("cpu_us_per_sample", samples > 0 ? cpuNanos / 1e3 / samples : 0.0);
    // The sampling thread's own stacks count as idle in the flame graph, so
    // its share of one CPU is shown here instead.
    m.put("cpu_share", seconds > 0 ? cpuNanos / 1e9 / seconds : 0.0);
    m.put("cpu_mode", cpuProfile != null);
    Map<String, Object> a = new LinkedHashMap<>();
    a.put("running", allocRunning);
    a.put("interval_bytes", allocInterval);
    long[] totals = allocProfile == null ? new long[2] : Profile.allocationTotals();
    a.put("bytes", totals[0]);
    a.put("samples", totals[1]);
    m.put("alloc", a);
    return m;
  }
}
