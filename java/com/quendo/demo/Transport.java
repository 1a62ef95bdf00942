// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import java.io.IOException;

/** Listeners and connection handling of one kind; the HTTP application on top is shared. */
interface Transport {
  /** Binds and starts the listeners; a port of -1 is not opened. */
  void start(String host, int port, int tlsPort) throws IOException;

  String name();

  /** Bound port of the plain listener, -1 when there is none. */
  int plainPort();

  /** Bound port of the TLS listener, -1 when there is none. */
  int tlsPort();

  /** Connections currently open. */
  int openConnections();

  /** Open connections that wait for their next request without a request thread. */
  int parkedConnections();

  /** Stops accepting, closes every connection and the listeners. */
  void stop();
}
