// SPDX-License-Identifier: Apache-2.0
package com.quendo.health.stat;

import com.quendo.jni.NativeLoader;

/**
 * The server process's virtual and resident size in bytes. {@link
 * #nativeIsVmActive} must succeed before the first {@link #nativeVmSample}.
 */
public class JniVmStat {
  static {
    NativeLoader.loadOs();
  }

  public JniVmStat() {}

  public native boolean nativeIsVmActive();

  /** {@code buf[0]} the virtual size, {@code buf[1]} the resident size; 1 or -1. */
  public native int nativeVmSample(long[] buf);
}
