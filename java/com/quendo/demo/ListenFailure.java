// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import java.io.IOException;
import java.net.BindException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;

/** The error of a listener that could not be made: where, the system's reason, and what to try. */
final class ListenFailure {
  private ListenFailure() {}

  /**
   * The failure to listen on host:port, asked for by option (--port or --tls-port). cause is the
   * exception of the failed bind, or null where the bind only reported failure: then the reason
   * is the one the JDK's own bind to the same address meets now.
   */
  static IOException of(String host, int port, String option, IOException cause) {
    IOException why = cause != null ? cause : probe(host, port);
    String reason = why == null ? "the bind failed, though the address was free when checked again"
        : why.getMessage() != null ? why.getMessage() : why.toString();
    String hint;
    if (why instanceof BindException && reason.contains("in use")) {
      hint = "another program listens there: choose another port, or " + option + " 0 for any free one";
    } else if (why instanceof BindException && reason.contains("ermission")) {
      hint = "ports below 1024 need privileges: choose a higher port, or " + option + " 0 for any free one";
    } else if (why instanceof BindException && reason.contains("assign")) {
      hint = "--host must be an address of this machine, such as 127.0.0.1 or ::1";
    } else {
      hint = option + " 0 listens on any free port";
    }
    String where = host.indexOf(':') >= 0 ? "[" + host + "]:" + port : host + ":" + port;
    return new IOException("cannot listen on " + where + " (" + option + "): " + reason + "; " + hint, why);
  }

  /** The exception of a JDK bind to host:port, or null when that bind succeeds. */
  private static IOException probe(String host, int port) {
    try (ServerSocket s = new ServerSocket()) {
      s.setReuseAddress(true);
      s.bind(new InetSocketAddress(InetAddress.getByName(host), port));
      return null;
    } catch (IOException e) {
      return e;
    }
  }
}
