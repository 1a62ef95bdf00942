// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import java.io.IOException;
import java.nio.file.Path;

/**
 * One accepted connection as the HTTP layer sees it. Each transport (the native
 * libraries, or the JDK's channels) implements it; the HTTP code above is the
 * same for all of them.
 */
interface Conn {
  /** What {@link #read} returns when no input came within the transport's short wait. */
  int IDLE = 0;

  /**
   * Reads what arrives within a short wait: a count above 0, {@link #IDLE} when
   * nothing came (the caller parks the connection), or -1 when it is closed or failed.
   */
  int read(byte[] buf, int off, int len) throws IOException;

  /** Writes a head and a body range as one stream. */
  void write(byte[] head, byte[] body, int off, int len) throws IOException;

  /** Writes a head and then the first {@code length} bytes of a file. */
  void sendFile(byte[] head, Path file, long length) throws IOException;

  /**
   * Whether input may already be waiting inside the transport (decrypted or
   * undecrypted TLS bytes) where the kernel's readiness does not show it; such a
   * connection must be read, not parked.
   */
  boolean buffered();

  /**
   * Hands the idle connection back to the transport, which runs it again when
   * input arrives, or closes it when none comes within the idle timeout.
   */
  void park();

  /** Sends the end of the stream; reading goes on. */
  void shutdownOutput();

  void close();

  boolean secure();

  /** Protocol version, cipher and negotiated application protocol after the handshake; null for plain. */
  String tlsSummary();
}
