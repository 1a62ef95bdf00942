package com.quendo.demo;

import java.io.IOException;
import java.nio.file.Path;

/**
 * One accepted connection as the HTTP layer sees it. Each transport (the native
 * libraries, or the JDK's channels) implements it; the HTTP code above is the
 * same for all of them.
 */
interface Conn {
  /** Reads what arrives, waiting up to the request timeout: a count above 0, or -1 (closed, timed out, failed). */
  int read(byte[] buf, int off, int len) throws IOException;

  /** Writes a head and a body range as one stream. */
  void write(byte[] head, byte[] body, int off, int len) throws IOException;

  /** Writes a head and then the first {@code length} bytes of a file. */
  void sendFile(byte[] head, Path file, long length) throws IOException;

  /** Hands the idle connection back to the transport, which runs it again when input arrives. */
  void park();

  /** Sends the end of the stream; reading goes on. */
  void shutdownOutput();

  void close();

  boolean secure();

  /** Protocol version, cipher and negotiated application protocol after the handshake; null for plain. */
  String tlsSummary();
}
