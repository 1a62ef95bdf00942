// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import com.quendo.vfs.FileStatus;

/**
 * Questions about files named by path, asked of the operating system directly.
 * Paths cross as raw bytes (1 to 8191 of them); a refused path gives the
 * call's failure value without an exception.
 */
public class JniFilePathImpl {
  static {
    NativeLoader.loadOs();
  }

  public native int nativeIsEnabled();

  public native int nativeGetLastModified(byte[] name, int length);

  /** The file size, cut to its low 32 bits; -1 when the file cannot be found. */
  public native int nativeGetLength(byte[] name, int length);

  public static native boolean nativeCanRead(byte[] name);

  public native boolean nativeIsDirectory(byte[] name);

  /** Fills status from stat (or lstat); false when the file cannot be found. */
  public static native boolean nativeStat(FileStatus status, byte[] name, boolean doLstat);

  /** Makes name a hard link to, or a symbolic link holding, target; raises the system's error text. */
  public static native boolean nativeLink(byte[] name, byte[] target, boolean hardLink) throws java.io.IOException;

  public static native String nativeReadLink(byte[] name);

  public static native String nativeRealPath(byte[] name);

  public native int nativeChmod(byte[] name, int length, int mode);

  public native boolean nativeChangeOwner(byte[] name, int length, String owner);

  /** Cuts the file to length 0; a missing file is not an error. */
  public native void nativeTruncate(byte[] name, int length) throws java.io.IOException;

  /** CRC-64 of a file's bytes or of a directory's entry names; -1 when neither opens. */
  public native long nativeCrc64(byte[] name, int length);
}
