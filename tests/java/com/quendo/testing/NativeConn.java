// SPDX-License-Identifier: Apache-2.0
package com.quendo.testing;

import static org.junit.jupiter.api.Assertions.assertNotEquals;

import com.quendo.jni.JniSocketImpl;

/** One native connection record for a test, closed and freed at the end. */
public class NativeConn implements AutoCloseable {
  public final JniSocketImpl sock = new JniSocketImpl();
  public final long h = sock.nativeAllocate();
  public final byte[] local = new byte[16];
  public final byte[] remote = new byte[16];

  public NativeConn() {
    assertNotEquals(0, h);
  }

  @Override
  public void close() {
    sock.nativeClose(h);
    sock.nativeFree(h);
  }
}
