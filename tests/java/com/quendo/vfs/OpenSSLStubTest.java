// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.jni.NativeLoader;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** libhalverinssl: TLS without protocol negotiation (this JVM loads it instead of libhalverinssl_npn). */
class OpenSSLStubTest {
  @ParameterizedTest
  @ValueSource(strings = {"-alpn", "-nextprotoneg"})
  void handshakesWorkAndNothingIsNegotiated(String extension) throws Exception {
    assertEquals("halverinssl", NativeLoader.loadSsl());
    long config = TlsPeers.serverConfig();
    assertTrue(OpenSSLFactory.setNextProtocols(config, OpenSSLFactory.wireProtocols("http/1.1")));
    try (TlsPeers.Listener l = new TlsPeers.Listener(config);
        TlsPeers.Peer peer = TlsPeers.client(l.port(), "-tls1_2", "-ign_eof", "-nocommands", extension, "http/1.1");
        TlsPeers.Conn c = l.accept()) {
      peer.send("ping");
      byte[] buf = new byte[16];
      assertEquals(4, c.sock.readNative(c.h, buf, 0, buf.length, 5000));
      assertTrue(c.sock.isSecure(c.h));
      assertNull(c.sock.getInfoString(c.h, "negotiated-protocol"));
      assertTrue(peer.waitFor("Verify return code", 5000), peer.output());
      assertFalse(peer.output().contains("Next protocol: (1)"), peer.output());
      assertFalse(peer.output().contains("ALPN protocol:"), peer.output());
    }
  }
}
