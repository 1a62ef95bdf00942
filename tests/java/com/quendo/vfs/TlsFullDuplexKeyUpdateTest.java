// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import java.security.Security;

/**
 * The full-duplex runs of {@link TlsFullDuplexTest} with a peer that updates its TLS 1.3 keys after
 * every 256 KiB it sends, asking for ours to be updated too: the server's reads then have to write
 * while its writer writes. (TLS 1.2 has no key update; its runs repeat the plain case.)
 */
class TlsFullDuplexKeyUpdateTest extends TlsFullDuplexTest {
  static {
    // Read once, when the JDK's TLS classes are first used: before any test touches them.
    Security.setProperty("jdk.tls.keyLimits",
        "AES/GCM/NoPadding KeyUpdate 262144, ChaCha20-Poly1305 KeyUpdate 262144");
    peerUpdatesKeys = true;
  }
}
