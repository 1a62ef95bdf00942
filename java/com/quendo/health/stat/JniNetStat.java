// SPDX-License-Identifier: Apache-2.0
package com.quendo.health.stat;

import com.quendo.jni.NativeLoader;

/** TCP sockets of the machine counted by connection state, IPv4 and IPv6 apart. */
public class JniNetStat {
  static {
    NativeLoader.loadOs();
  }

  /** Counters of a TCP sample: one per kernel state code 0 to 12. */
  public static final int STATES = 13;

  public JniNetStat() {}

  public native boolean nativeIsNetActive();

  /** Fills {@code buf[s]} with the number of sockets in state s; 1 or -1. */
  public native int nativeNetSample(long[] buf);

  /**
   * The same counts for the IPv6 sockets, which include those of a dual-stack
   * listener and of its IPv4 peers; 1 or -1 (always -1 where there is no /proc).
   */
  public native int nativeNet6Sample(long[] buf);
}
