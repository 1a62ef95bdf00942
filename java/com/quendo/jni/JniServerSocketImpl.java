// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

/**
 * Natives of a listening socket. A listener is a native record whose address
 * (the handle) is kept by Java and passed to every later call, including
 * {@link JniSocketImpl#nativeAccept} and the TLS library's binding call. The
 * handle 0 stands for no listener; every call given 0 returns its neutral value.
 *
 * <p>Expected order: a creation call ({@code bindPort}, {@code bindUnix} or
 * {@code nativeOpenPort}), the option setters, {@code nativeListen}, accepts from
 * any number of threads, and {@code closeNative} once at the end.
 */
public class JniServerSocketImpl {
  static {
    NativeLoader.loadOs();
  }

  public JniServerSocketImpl() {}

  /** Binds a TCP listener; a null address is the IPv6 wildcard with dual stack. 0 on failure. */
  public native long bindPort(String addr, int port);

  /**
   * As {@link #bindPort}, with the port shared ({@code SO_REUSEPORT}): several listeners may bind
   * the same address and port, and the kernel spreads new connections over them. 0 on failure.
   */
  public native long bindPortShared(String addr, int port);

  /** Binds a Unix-domain listener at the path. 0 on failure. */
  public native long bindUnix(String path);

  /** Adopts an already open listening descriptor (no option set, no listen made). */
  public native long nativeOpenPort(int sock, int port);

  public native void nativeListen(long ss, int backlog);

  /** Socket timeout in milliseconds of connections accepted afterwards. */
  public native void nativeSetConnectionSocketTimeout(long ss, int timeout);

  public native void nativeSetTcpNoDelay(long ss, boolean enable);

  public native boolean nativeIsTcpNoDelay(long ss);

  public native void nativeSetTcpKeepalive(long ss, boolean enable);

  public native boolean nativeIsTcpKeepalive(long ss);

  public native void nativeSetTcpCork(long ss, boolean enable);

  public native boolean nativeIsTcpCork(long ss);

  /** Bound port; 1 for a Unix-domain listener. */
  public native int getLocalPort(long ss);

  /** Listening descriptor; -1 for handle 0 or after close. */
  public native int nativeGetSystemFD(long ss);

  /** Lets the listening descriptor survive the exec of a child process. */
  public native boolean nativeSetSaveOnExec(long ss);

  /** Wakes every thread accepting on the listener and closes it; always 0. */
  public native int closeNative(long ss);

  public native boolean nativeIsSendfileEnabled();

  public native boolean nativeIsCorkEnabled();
}
