// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

/** Stream natives over a connection record of {@link JniSocketImpl}. */
public class JniStream {
  static {
    NativeLoader.loadOs();
  }

  public JniStream() {}

  /** One read of what the socket offers, without the timeout logic; 0 at end of stream. */
  public native int readNonBlockNative(long conn, byte[] buf, int offset, int length);
}
