// SPDX-License-Identifier: Apache-2.0
package com.quendo.health.stat;

import com.quendo.jni.NativeLoader;

/**
 * CPU time of the machine in clock ticks. {@link #nativeCpuCount} must run
 * before the first {@link #nativeCpuSample}.
 */
public class JniCpuStat {
  static {
    NativeLoader.loadOs();
  }

  /** Values per row of a CPU sample: the sum, then the line's counters. */
  public static final int SLOTS = 12;

  public JniCpuStat() {}

  public native int nativeJiffiesPerSecond();

  /** The number of CPUs, or -1 when it cannot be read. */
  public native int nativeCpuCount();

  /**
   * Fills {@code cpuBuf} with {@code max + 1} rows of {@link #SLOTS} values (row 0
   * all CPUs, row k + 1 CPU k) and {@code cswitchBuf[0]} with the context
   * switches since boot. 1 on success, -1 on failure.
   */
  public native int nativeCpuSample(int max, long[] cpuBuf, long[] cswitchBuf);
}
