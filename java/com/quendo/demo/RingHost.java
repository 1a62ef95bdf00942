// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

/** A ring loop as its connections see it; every call comes from the loop's thread. */
interface RingHost {
  App app();

  /** The ring the connections submit to. */
  long ring();

  /** How long a connection may stay silent, in milliseconds. */
  int timeoutMs();

  /** The time of the loop's current turn. */
  long now();

  /** The answers gathered for the connection being served. */
  Gathered gathered();

  /** Plaintext of the TLS connection being served. */
  byte[] plain();

  /** Ciphertext on its way from OpenSSL to the ring. */
  byte[] cipher();

  /** One chunk of a file read for a TLS connection. */
  byte[] fileChunk();

  /** The connection {@code c} in ring slot {@code slot} was closed: the loop no longer finds it. */
  void forget(int slot, Object c);
}
