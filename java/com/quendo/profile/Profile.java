// SPDX-License-Identifier: Apache-2.0
package com.quendo.profile;

import com.quendo.jni.NativeLoader;

/**
 * Sampling profiler over the stacks of all live threads. Each {@link #sample}
 * records every thread's stack into a native cache of a fixed number of
 * distinct stacks; {@link #display} exports the most frequent ones. The caller
 * decides when to sample. A cache lives until the process ends.
 *
 * <p>Beside that wall-clock view, a profile can be weighed by what threads
 * used: {@link #sample(int, Profile)} also records each thread's stack into a
 * CPU profile, weighted by the nanoseconds of CPU the thread used since its
 * sample before, and {@link #forAllocations} makes the profile the JVM's
 * allocation samples feed, each weighted by the bytes it stands for.
 */
public class Profile {
  static {
    NativeLoader.loadOs();
  }

  /** At most this many entries are exported by {@link #display}. */
  public static final int DISPLAY_MAX = 128;

  /** Weighted profiles (CPU, allocations) export up to this many of their heaviest stacks. */
  public static final int WEIGHTED_MAX = 1024;

  /** Allocation samples per interval of this many bytes, unless the caller says otherwise. */
  public static final int ALLOC_INTERVAL = 512 * 1024;

  private final long cache;
  private final boolean allocations;
  private long clock;

  /** A profiler keeping up to {@code capacity} distinct stacks. */
  public Profile(int capacity) {
    this(capacity, false);
  }

  private Profile(int capacity, boolean allocations) {
    cache = nativeCreateProfile(capacity);
    this.allocations = allocations;
  }

  /**
   * A profile for the allocation samples of {@link #startAllocations}: one
   * entry per allocating stack, its weight the bytes allocated there.
   */
  public static Profile forAllocations(int capacity) {
    return new Profile(capacity, true);
  }

  /** False when the cache could not be created (capacity not positive, or no memory). */
  public boolean isActive() {
    return cache != 0;
  }

  /** One sample of every live thread, each stack cut to {@code maxDepth} innermost frames. */
  public synchronized boolean sample(int maxDepth) {
    // An allocation profile's cache is fed under the recorder's own lock only.
    if (allocations) {
      return false;
    }
    return nativeProfile(cache, maxDepth);
  }

  /**
   * One sample of every live thread into this profile (weight 1, as {@link
   * #sample(int)}) and into {@code cpu}, there weighted by the nanoseconds of
   * CPU the thread used since the sample before into {@code cpu}; a thread
   * that used none adds nothing to it, and a thread seen for the first time
   * only starts its clock. False when the JVM does not measure thread CPU time.
   */
  public boolean sample(int maxDepth, Profile cpu) {
    if (allocations || cpu.allocations) {
      return false;
    }
    synchronized (this) {
      synchronized (cpu) {
        if (cpu.clock == 0) {
          cpu.clock = cpu.nativeCreateClock(64);
        }
        return cpu.clock != 0 && nativeProfileCpu(cache, cpu.cache, cpu.clock, maxDepth);
      }
    }
  }

  /** Forgets every recorded stack. */
  public synchronized boolean clear() {
    return allocations ? nativeAllocClear(cache) : nativeClear(cache);
  }

  /** The most frequent stacks first, or null when nothing is recorded. */
  public synchronized ProProfileEntry[] display() {
    return allocations ? nativeAllocDisplay(cache) : nativeDisplay(cache);
  }

  /**
   * The heaviest stacks first (by the sum of their samples' weights: CPU
   * nanoseconds, or bytes), at most {@link #WEIGHTED_MAX}; null when nothing
   * is recorded.
   */
  public synchronized ProProfileEntry[] displayWeighted() {
    return allocations ? nativeAllocDisplay(cache) : nativeDisplayWeighted(cache, WEIGHTED_MAX);
  }

  /**
   * Starts feeding {@code into} (made by {@link #forAllocations}) with the
   * JVM's allocation samples, one per {@code intervalBytes} allocated on
   * average by each thread, each stack cut to {@code maxDepth} frames (at most
   * 128). One profile at a time is fed; starting again changes the interval or
   * the profile. False when the JVM has no sampled allocation events.
   */
  public static boolean startAllocations(Profile into, int intervalBytes, int maxDepth) {
    if (!into.allocations) {
      throw new IllegalArgumentException("not a profile for allocations");
    }
    return nativeAllocStart(into.cache, intervalBytes, maxDepth);
  }

  /** Stops the allocation samples; what was recorded stays. */
  public static boolean stopAllocations() {
    return nativeAllocStop();
  }

  /** Bytes and samples the allocation profile recorded since it started or was cleared. */
  public static long[] allocationTotals() {
    long[] t = new long[2];
    nativeAllocTotals(t);
    return t;
  }

  native long nativeCreateProfile(int size);

  native boolean nativeProfile(long cache, int maxDepth);

  native boolean nativeClear(long cache);

  native ProProfileEntry[] nativeDisplay(long cache);

  native long nativeCreateClock(int threads);

  native boolean nativeProfileCpu(long wallCache, long cpuCache, long clock, int maxDepth);

  native ProProfileEntry[] nativeDisplayWeighted(long cache, int max);

  static native boolean nativeAllocStart(long cache, int intervalBytes, int maxDepth);

  static native boolean nativeAllocStop();

  static native ProProfileEntry[] nativeAllocDisplay(long cache);

  static native boolean nativeAllocClear(long cache);

  static native void nativeAllocTotals(long[] totals);
}
