// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

/**
 * A file of fixed size mapped into memory, named by a handle from
 * {@link #nativeOpen} (0 when none) that is valid until {@link #nativeClose}.
 * The caller serialises close against every other use of the handle.
 */
public final class JniMemoryMappedFile {
  static {
    NativeLoader.loadOs();
  }

  private JniMemoryMappedFile() {}

  public static native long nativeOpen(byte[] name, int nameLength, long fileLength);

  public static native long nativeMmapAddress(long file);

  public static native int nativeRead(long file, long pos, byte[] buf, int offset, int length);

  public static native int nativeWrite(long file, long pos, byte[] buf, int offset, int length);

  public static native int nativeFlushToDisk(long file);

  public static native int nativeClose(long file);
}
