// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import com.quendo.natives.Libraries;

/** TLS for outgoing connections through OpenSSL. */
public final class OpenSSLClientFactory {
  static {
    Libraries.loadSsl();
  }

  private OpenSSLClientFactory() {}

  /**
   * Runs the client handshake on a connected socket handle of {@code JniSocketImpl}. The server's
   * certificate must chain to OpenSSL's default trust store (SSL_CERT_FILE, SSL_CERT_DIR) and, when
   * {@code serverName} is given, be issued for it; the name is also sent to the server (cut at 255
   * bytes). {@code nextProtocols} (wire form, see {@link OpenSSLFactory#wireProtocols}) is offered by
   * negotiation. Returns the connection handle, or 0 on any failure.
   */
  public static native long openClient(long connection, String serverName, String nextProtocols);
}
