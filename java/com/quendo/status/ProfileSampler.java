package com.quendo.status;

import com.quendo.profile.ProProfileEntry;
import com.quendo.profile.Profile;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.LinkedHashMap;
import java.util.Map;

/**
 * The sampling profiler behind the flame graph: a daemon thread that samples
 * every thread's stack at a fixed interval into one profile cache, and
 * measures what each sample costs it (wall time, and its own CPU time where
 * the JVM measures thread CPU time).
 */
final class ProfileSampler {
  static final int CAPACITY = 4096;
  static final int DEPTH = 32;

  private Profile profile;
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

  /** Forgets every recorded stack and the cost figures. */
  synchronized void reset() {
    if (profile != null) {
      profile.clear();
    }
    samples = 0;
    wallNanos = 0;
    cpuNanos = 0;
    runningNanos = 0;
    startedAt = System.nanoTime();
  }

  /** The recorded stacks, most frequent first (never null). */
  ProProfileEntry[] entries() {
    Profile p = profile();
    ProProfileEntry[] e = p == null ? null : p.display();
    return e == null ? new ProProfileEntry[0] : e;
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
      profile.sample(DEPTH);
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
    return m;
  }
}
