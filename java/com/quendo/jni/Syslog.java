// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

/** Messages to the system log under the server's identity "Tarsk". */
public final class Syslog {
  static {
    NativeLoader.loadOs();
  }

  private Syslog() {}

  /** Opens the system log for the daemon facility; the connection is made with the first message. */
  public static native void nativeOpenSyslog();

  /** Logs msg (cut to 8191 bytes) with the given priority, which may carry a facility. */
  public static native void nativeSyslog(int priority, String msg);
}
