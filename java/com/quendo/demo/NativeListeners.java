// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import com.quendo.jni.JniServerSocketImpl;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;

/** The listening sockets of a transport on the native libraries, with their TLS binding. */
final class NativeListeners {
  private final JniServerSocketImpl natives = new JniServerSocketImpl();
  private final Certificates certificates;
  private final Options options;
  private final List<Long> bound = new ArrayList<>();
  private NativeTls tls;

  NativeListeners(Certificates certificates, Options options) {
    this.certificates = certificates;
    this.options = options;
  }

  /**
   * Opens a listener; with {@code shared} it binds with {@code SO_REUSEPORT}, so that several
   * listeners of one port can take turns. Every TLS listener of the transport uses one TLS
   * context, so a session made through one of them resumes through any.
   */
  long listen(String host, int port, boolean secure, boolean shared) throws IOException {
    long ss = shared ? natives.bindPortShared(host, port) : natives.bindPort(host, port);
    if (ss == 0) {
      throw ListenFailure.of(host, port, secure ? "--tls-port" : "--port", null);
    }
    bound.add(ss);
    natives.nativeSetConnectionSocketTimeout(ss, options.timeoutMs);
    natives.nativeSetTcpNoDelay(ss, true);
    if (secure) {
      if (tls == null) {
        tls = new NativeTls(certificates);
      }
      tls.bind(ss);
    } else if (natives.nativeIsCorkEnabled()) {
      // A head and the file after it then leave in full segments (the sendfile path corks).
      natives.nativeSetTcpCork(ss, true);
    }
    natives.nativeListen(ss, 4096);
    return ss;
  }

  int port(long ss) {
    return natives.getLocalPort(ss);
  }

  int fd(long ss) {
    return natives.nativeGetSystemFD(ss);
  }

  boolean sendfile() {
    return natives.nativeIsSendfileEnabled();
  }

  /** Switches an accepted connection to TLS; false when the TLS library refused it. */
  boolean openTls(long conn) {
    return tls.open(conn);
  }

  /** Closes every listener; only once no connection accepted from one is left. */
  void closeAll() {
    for (long ss : bound) {
      natives.closeNative(ss);
    }
  }
}
