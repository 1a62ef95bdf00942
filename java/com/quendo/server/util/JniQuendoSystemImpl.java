// SPDX-License-Identifier: Apache-2.0
package com.quendo.server.util;

import com.quendo.jni.NativeLoader;

/** The machine's load, as the server's system view reports it. */
public class JniQuendoSystemImpl {
  static {
    NativeLoader.loadOs();
  }

  public JniQuendoSystemImpl() {}

  /** Start-up hook of the native side; it has nothing to do. */
  public native void nativeInitBackground();

  /** The one-minute load average, or -1 when the system does not report it. */
  public native double nativeGetLoadAvg();

  /** Not reported: always -1. */
  public native double nativeGetRusage();
}
