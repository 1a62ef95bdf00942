// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

/**
 * File streams by descriptor. A path crosses as raw bytes (1 to 8191 of them);
 * the descriptor is the caller's to keep and to close with {@link #nativeClose}.
 */
public class JniFileStream {
  static {
    NativeLoader.loadOs();
  }

  /** Opens an existing, non-directory file for reading: a descriptor, or -1. */
  public native int nativeOpenRead(byte[] name, int length);

  /** Creates or opens a file for writing; raises an IOException on failure. */
  public native int nativeOpenWrite(byte[] name, int length, boolean isAppend) throws java.io.IOException;

  /** Bytes read into buf[offset...], stopping at the first short read; -1 at end of file or on error. */
  public native int nativeRead(int fd, byte[] buf, int offset, int length);

  /** 1 when all bytes were written, -1 on failure. */
  public native int nativeWrite(int fd, byte[] buf, int offset, int length);

  /** Moves the position by offset; the result is the new position. */
  public native long nativeSkip(int fd, long offset);

  public native int nativeSeekStart(int fd, long offset);

  public native int nativeSeekEnd(int fd, long offset);

  /** 1 when a read would not block right now, else 0. */
  public native int nativeAvailable(int fd);

  public native int nativeFlushToDisk(int fd);

  public native int nativeClose(int fd);
}
