// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import com.quendo.natives.Libraries;

/**
 * TLS for listening sockets and accepted connections through OpenSSL.
 *
 * <p>A configuration is made once with {@link #initConfig} and completed with the setters; its
 * handle is then given to {@link #nativeInit} with a listening-socket handle of
 * {@code JniServerSocketImpl}, and to {@link #open} with each connection handle accepted from that
 * socket. Handles are native record addresses; 0 stands for none. Configurations and contexts live
 * as long as the process.
 */
public final class OpenSSLFactory {
  /** Protocol bits of {@link #initConfig}: versions newer than TLS 1.0 are always allowed. */
  public static final int PROTOCOL_SSL2 = 0x1;

  public static final int PROTOCOL_SSL3 = 0x2;
  public static final int PROTOCOL_TLS1 = 0x4;

  static {
    Libraries.loadSsl();
  }

  private OpenSSLFactory() {}

  /** Prepares OpenSSL for use from many threads; call once before anything else. */
  public static native boolean initSystemNative();

  /** Releases OpenSSL's engines at shutdown. */
  public static native void closeSystemNative();

  /**
   * Makes a configuration. Null strings are unset; empty certificate, key and password strings are
   * unset too. Nothing is checked until a context is built.
   */
  public static native long initConfig(
      String certificateFile,
      String keyFile,
      String password,
      String certificateChainFile,
      String caCertificatePath,
      String caCertificateFile,
      String caRevocationPath,
      String caRevocationFile,
      String cipherSuite,
      boolean isHonorCipherOrder,
      boolean isCompression,
      int protocol,
      boolean uncleanShutdown);

  /**
   * Client-certificate checks: "optional_no_ca" (or "optional-no-ca"), "optional" or "require";
   * another word keeps the previous level. A depth of 0 or less accepts any chain length.
   */
  public static native void setVerify(long config, String verifyClient, int verifyDepth);

  /** Server-side session cache; a timeout (seconds) of 0 or less keeps OpenSSL's default. */
  public static native void setSessionCache(long config, boolean enable, int timeout);

  /**
   * Crypto engine, its control commands (each entry: \u0001 name \u0001 value) and the id of the
   * key it loads.
   */
  public static native void setEngine(long config, String engine, String engineCommands, String engineKey);

  /** Protocols offered by negotiation, in wire form (a length char, then the name, per entry). */
  public static native boolean setNextProtocols(long config, String protocols);

  /** Binds a listening socket to a configuration and builds its context. */
  public static native void nativeInit(long serverSocket, long config);

  /**
   * Binds a listening socket to the configuration, engine and context of {@code boundSocket}, a
   * listener that {@link #nativeInit} bound: connections accepted from either share one session
   * cache and one set of ticket keys, so a session made through one resumes through the other.
   * A socket that has a context already keeps it. Raises an IllegalStateException when a handle
   * is 0 or {@code boundSocket} has no context.
   */
  public static native void nativeInitShared(long serverSocket, long boundSocket);

  /**
   * Switches an accepted connection to TLS; the handshake runs on its first read. Returns the
   * connection handle, or 0 when refused.
   */
  public static native long open(long connection, long config);

  /** Results of {@link #handshakeStep}: the handshake is complete. */
  public static final int HANDSHAKE_DONE = 0;

  /** The handshake waits for the socket to become readable. */
  public static final int HANDSHAKE_WANT_READ = 1;

  /** The handshake waits for the socket to become writable. */
  public static final int HANDSHAKE_WANT_WRITE = 2;

  /** The handshake failed; the connection is closed. */
  public static final int HANDSHAKE_FAILED = -1;

  /**
   * Advances the server handshake of a connection switched by {@link #open} once, without
   * waiting. Returns {@link #HANDSHAKE_DONE} (reads and writes then go on as after the handshake
   * of the first read), {@link #HANDSHAKE_WANT_READ} or {@link #HANDSHAKE_WANT_WRITE} (call again
   * once the socket is ready that way, for example after parking its descriptor in a select
   * manager), or {@link #HANDSHAKE_FAILED}: the connection is then closed, and {@link
   * #handshakeFailure} says why. A step raises nothing. The caller bounds
   * the whole handshake in time. The peer's first data may have been read ahead with the end of
   * its handshake, where the socket's readiness no longer shows it: after {@link
   * #HANDSHAKE_DONE} read (a timeout of 0 does not wait) before waiting for input. A read or write on a connection whose handshake steps began
   * completes the handshake first, as the first read does.
   */
  public static native int handshakeStep(long connection);

  /**
   * Why the last {@link #handshakeStep} of the calling thread failed, when it was a step of this
   * connection: OpenSSL's report of the error, or what the peer did (closed or reset the
   * connection, left). Null when this thread's last failed step was another connection's, or
   * when this connection's last step did not fail. Ask on the thread that got {@link
   * #HANDSHAKE_FAILED}, before it steps another handshake that fails.
   */
  public static native String handshakeFailure(long connection);

  /**
   * Reads decrypted bytes of a TLS connection without waiting, with the results of {@code
   * JniSocketImpl.readNow}: a count, {@code NB_WANT_READ} or {@code NB_WANT_WRITE} (the direction
   * the connection waits for), {@code NB_EOF} (the peer's close_notify or its closed socket), or
   * {@code RESULT_FAIL}/{@code RESULT_RESET}. Bytes OpenSSL already holds are returned before a
   * wait code, so read until a wait code before parking the descriptor. A handshake not yet
   * finished advances first.
   */
  public static native int readNow(long connection, byte[] buf, int offset, int length);

  /**
   * Writes to a TLS connection without waiting, with the results of {@code JniSocketImpl.writeNow}:
   * the count taken (possibly short), a wait code when nothing could be taken, or a failure. After
   * a wait code, call again with the same bytes still at hand (at least the first byte not yet
   * taken); the buffer may move between calls.
   */
  public static native int writeNow(long connection, byte[] buf, int offset, int length);

  /**
   * Whether the peer's close_notify has been read on a TLS connection. {@link #readNow} fills its
   * buffer unless it ran out of input or read the peer's end behind the bytes it returns; after a
   * short count, true here means that the next {@code readNow} returns {@code NB_EOF} at once, so
   * the connection is not drained but ended. False for a connection without a TLS object.
   */
  public static native boolean inputEnded(long connection);

  /** The wire form of a protocol list for {@link #setNextProtocols}. */
  public static String wireProtocols(String... names) {
    StringBuilder sb = new StringBuilder();
    for (String name : names) {
      if (name.isEmpty() || name.length() > 127) {
        throw new IllegalArgumentException("protocol name must have 1 to 127 characters: " + name);
      }
      sb.append((char) name.length()).append(name);
    }
    return sb.toString();
  }
}
