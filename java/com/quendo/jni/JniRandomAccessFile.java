// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

/**
 * Random-access files by descriptor: every transfer first moves the
 * descriptor's one position to pos, so a descriptor serves one thread at a time.
 */
public class JniRandomAccessFile {
  static {
    NativeLoader.loadOs();
  }

  /** Opens an existing, non-directory file for reading and writing: a descriptor, or -1. */
  public native int nativeOpen(byte[] name, int length);

  public native int nativeRead(int fd, long pos, byte[] buf, int offset, int length);

  public native int nativeWrite(int fd, long pos, byte[] buf, int offset, int length);

  public native long nativeGetLength(int fd);

  public native int nativeClose(int fd);
}
