// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import com.quendo.natives.Libraries;

/** Shared memory is not offered by the native library: both calls answer -1. */
public final class JniSharedMemory {
  static {
    Libraries.loadOs();
  }

  private JniSharedMemory() {}

  public static native long nativeOpen(long name, int bufferLength);

  public static native int nativeClose(long mmapOffset, int length);
}
