// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import java.io.IOException;

/** A transport whose listeners are opened per port, the plain one and the TLS one. */
abstract class ListeningTransport implements Transport {
  private int plainPort = -1;
  private int tlsPort = -1;

  /** Opens the listeners of one port and returns the bound port. */
  abstract int listenAll(String host, int port, boolean secure) throws IOException;

  /** Runs once the listeners are open: the transport's own threads start here. */
  void started() throws IOException {}

  @Override
  public final void start(String host, int port, int tlsPort) throws IOException {
    if (port >= 0) {
      plainPort = listenAll(host, port, false);
    }
    if (tlsPort >= 0) {
      this.tlsPort = listenAll(host, tlsPort, true);
    }
    started();
  }

  @Override
  public final int plainPort() {
    return plainPort;
  }

  @Override
  public final int tlsPort() {
    return tlsPort;
  }
}
