package com.quendo.profile;

import com.quendo.jni.NativeLoader;

/**
 * Sampling profiler over the stacks of all live threads. Each {@link #sample}
 * records every thread's stack into a native cache of a fixed number of
 * distinct stacks; {@link #display} exports the most frequent ones. The caller
 * decides when to sample. A cache lives until the process ends.
 */
public class Profile {
  static {
    NativeLoader.loadOs();
  }

  /** At most this many entries are exported by {@link #display}. */
  public static final int DISPLAY_MAX = 128;

  private final long cache;

  /** A profiler keeping up to {@code capacity} distinct stacks. */
  public Profile(int capacity) {
    cache = nativeCreateProfile(capacity);
  }

  /** False when the cache could not be created (capacity not positive, or no memory). */
  public boolean isActive() {
    return cache != 0;
  }

  /** One sample of every live thread, each stack cut to {@code maxDepth} innermost frames. */
  public synchronized boolean sample(int maxDepth) {
    return nativeProfile(cache, maxDepth);
  }

  /** Forgets every recorded stack. */
  public synchronized boolean clear() {
    return nativeClear(cache);
  }

  /** The most frequent stacks first, or null when nothing is recorded. */
  public synchronized ProProfileEntry[] display() {
    return nativeDisplay(cache);
  }

  native long nativeCreateProfile(int size);

  native boolean nativeProfile(long cache, int maxDepth);

  native boolean nativeClear(long cache);

  native ProProfileEntry[] nativeDisplay(long cache);
}
