package com.quendo.health.stat;

import com.quendo.jni.NativeLoader;

/** IPv4 TCP sockets of the machine counted by connection state. */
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
}
