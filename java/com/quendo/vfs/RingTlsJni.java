// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import com.quendo.natives.Libraries;

/**
 * The TLS side of a connection whose bytes move through an io_uring ring: OpenSSL reads the
 * ciphertext the ring received from one memory buffer and writes what is to be sent into another,
 * which the caller drains and hands to the ring. So neither the handshake nor a request costs a
 * system call of its own. The context (certificates, session cache, ticket keys, protocols) is the
 * one the TLS listener was set up with. A handle belongs to one thread at a time.
 */
public final class RingTlsJni {
  static {
    Libraries.loadSsl();
  }

  /** The peer closed its side with a close_notify. */
  public static final int CLOSED = -1;

  /** The handshake or a record failed; the connection is to be closed. */
  public static final int FAILED = -2;

  private RingTlsJni() {}

  /** A server-side TLS object on the context of the TLS listener {@code ss}; 0 on failure. */
  public static native long newNative(long ss);

  /**
   * Takes {@code in[off, off+len)} received from the peer (len may be 0, to go on reading what is
   * held), advances the handshake, and decrypts into {@code plain[plainOff, plainOff+cap)}.
   * Returns the plaintext bytes stored (cap when more may be held: call again with len 0), or
   * {@link #CLOSED}, {@link #FAILED}. What OpenSSL has to send meanwhile (handshake messages,
   * tickets, the answer to a key update) waits for {@link #outputNative}.
   */
  public static native int inputNative(long tls, byte[] in, int off, int len, byte[] plain, int plainOff, int cap);

  /** Encrypts {@code plain[off, off+len)} for sending; len, or {@link #FAILED}. */
  public static native int writeNative(long tls, byte[] plain, int off, int len);

  /** Moves up to {@code cap} bytes that are to be sent into {@code out}; their count, 0 when none. */
  public static native int outputNative(long tls, byte[] out, int off, int cap);

  /** True once the handshake is complete. */
  public static native boolean establishedNative(long tls);

  /** Queues a close_notify after a complete handshake; 0, or {@link #FAILED}. */
  public static native int shutdownNative(long tls);

  /** The protocol version and cipher, for the handshake log. */
  public static native String summaryNative(long tls);

  public static native void freeNative(long tls);
}
