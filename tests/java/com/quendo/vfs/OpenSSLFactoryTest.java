// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.config.ConfigException;
import com.quendo.jni.JniSocketImpl;
import com.quendo.jni.JniStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import org.junit.jupiter.api.Test;

/** TLS listeners and connections of libhalverinssl_npn through the socket natives, with openssl peers. */
class OpenSSLFactoryTest {
  private static final JniStream STREAM = new JniStream();

  @Test
  void handshakeAndTransfersThroughTheSocketLayer() throws Exception {
    // The CA the client certificate chains to.
    long withCa = OpenSSLFactory.initConfig(TlsPeers.pki("server.pem"), TlsPeers.pki("server.key"), null,
        TlsPeers.pki("inter.pem"), null, TlsPeers.pki("root.pem"), null, null, null, false, false, 0x7, false);
    OpenSSLFactory.setVerify(withCa, "optional", 0);
    OpenSSLFactory.setNextProtocols(withCa, OpenSSLFactory.wireProtocols("h2", "http/1.1"));
    try (TlsPeers.Listener l = new TlsPeers.Listener(withCa);
        TlsPeers.Peer peer = TlsPeers.client(l.port(), "-quiet", "-verify_quiet", "-tls1_3", "-alpn",
            "http/1.1", "-cert", TlsPeers.pki("client.pem"), "-key", TlsPeers.pki("client.key"),
            "-cert_chain", TlsPeers.pki("inter.pem"));
        TlsPeers.Conn c = l.accept()) {
      JniSocketImpl s = c.sock;
      assertFalse(c.sock.secure(), "no handshake before the first read");
      byte[] buf = new byte[100000];
      // The first read runs the handshake; nothing has been sent yet.
      assertEquals(JniSocketImpl.RESULT_TIMEOUT, s.readNative(c.h, buf, 0, 10, 500));
      assertTrue(s.isSecure(c.h));
      assertEquals("TLS_AES_256_GCM_SHA384", s.getCipher(c.h));
      assertEquals(256, s.getCipherBits(c.h));
      assertEquals("http/1.1", s.getInfoString(c.h, "negotiated-protocol"));
      assertNull(s.getInfoString(c.h, "no-such-name"));

      byte[] small = new byte[100];
      int certLength = s.getClientCertificate(c.h, small, 0, small.length);
      assertTrue(certLength > 100, "length " + certLength);
      assertArrayEquals(new byte[100], small, "too small an array stays untouched");
      byte[] big = new byte[8192];
      assertEquals(certLength, s.getClientCertificate(c.h, big, 0, big.length));
      assertTrue(new String(big, 0, certLength, StandardCharsets.US_ASCII).startsWith("-----BEGIN CERTIFICATE-----"));

      // Reads of many sizes; a read never returns more than one chunk.
      String sent = TlsPeers.pattern(150000);
      peer.send(sent);
      StringBuilder got = new StringBuilder();
      int[] sizes = {1, 5, 100, 4096, 16383, 16384, 100000};
      for (int i = 0; got.length() < sent.length() && i < 10000; i++) {
        int len = sizes[i % sizes.length];
        int n = s.readNative(c.h, buf, 0, len, -1);
        assertTrue(n > 0 && n <= Math.min(len, 16384), "read " + n + " of " + len);
        got.append(new String(buf, 0, n, StandardCharsets.ISO_8859_1));
      }
      assertEquals(sent, got.toString());

      // Idle: a read with timeout 0 and a non-blocking read time out and keep the connection.
      assertEquals(JniSocketImpl.RESULT_TIMEOUT, s.readNative(c.h, buf, 0, 10, 0));
      long start = System.nanoTime();
      assertEquals(JniSocketImpl.RESULT_TIMEOUT, STREAM.readNonBlockNative(c.h, buf, 0, 10));
      long tookMs = (System.nanoTime() - start) / 1_000_000;
      assertTrue(tookMs >= 80 && tookMs < 5000, "took " + tookMs);

      String reply = TlsPeers.pattern(1 << 20);
      byte[] out = reply.getBytes(StandardCharsets.ISO_8859_1);
      assertEquals(out.length, s.writeNative(c.h, out, 0, out.length));
      byte[] head = "head:".getBytes(StandardCharsets.US_ASCII);
      byte[] tail = "tail".getBytes(StandardCharsets.US_ASCII);
      assertEquals(head.length + tail.length, s.writeNative2(c.h, head, 0, head.length, tail, 0, tail.length));
      // The peer's diagnostics share its output, so look for the data itself.
      assertTrue(peer.waitFor("head:tail", 20000), "peer got " + peer.output().length());
      assertTrue(peer.output().contains(reply + "head:tail"));
      // A TLS connection never hands a file to the kernel.
      byte[] file = TlsPeers.pki("root.pem").getBytes(StandardCharsets.UTF_8);
      assertEquals(JniSocketImpl.RESULT_FAIL, s.writeSendfileNative(c.h, head, 0, 0, file, file.length, 10));
    }
  }

  @Test
  void peerCloseAndClosedListenerEndTheConnection() throws Exception {
    try (TlsPeers.Listener l = new TlsPeers.Listener(TlsPeers.serverConfig())) {
      byte[] buf = new byte[64];
      try (TlsPeers.Peer peer = TlsPeers.client(l.port(), "-nocommands");
          TlsPeers.Conn c = l.accept()) {
        peer.send("bye");
        peer.closeInput();  // the client sends its bytes, a close-notify, and exits
        assertEquals(3, c.sock.readNative(c.h, buf, 0, buf.length, 5000));
        assertEquals(JniSocketImpl.RESULT_FAIL, c.sock.readNative(c.h, buf, 0, buf.length, 5000));
        assertFalse(c.sock.isSecure(c.h));
        assertEquals(-1, c.sock.getNativeFd(c.h));
      }
      try (TlsPeers.Peer peer = TlsPeers.client(l.port(), "-quiet", "-verify_quiet");
          TlsPeers.Conn c = l.accept()) {
        peer.send("one");
        assertEquals(3, c.sock.readNative(c.h, buf, 0, buf.length, 5000));
        l.close();
        assertEquals(JniSocketImpl.RESULT_FAIL, c.sock.readNative(c.h, buf, 0, buf.length, 5000));
        assertEquals(-1, c.sock.getNativeFd(c.h));
      }
    }
  }

  @Test
  void handshakeWithoutSharedCipherRaisesIOException() throws Exception {
    long config = OpenSSLFactory.initConfig(TlsPeers.pki("server.pem"), TlsPeers.pki("server.key"), null, null,
        null, null, null, null, "ECDHE-RSA-AES128-SHA", false, false, 0x7, false);
    try (TlsPeers.Listener l = new TlsPeers.Listener(config);
        TlsPeers.Peer peer = TlsPeers.client(l.port(), "-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384");
        TlsPeers.Conn c = l.accept()) {
      byte[] buf = new byte[64];
      IOException e = assertThrows(IOException.class, () -> c.sock.readNative(c.h, buf, 0, buf.length, 5000));
      assertTrue(e.getMessage().matches("errno=\\d+ openssl='.*no shared cipher.*'"), e.getMessage());
      assertEquals(-1, c.sock.getNativeFd(c.h));
    }
  }

  @Test
  void configurationErrorsReachJava() throws Exception {
    String missing = TlsPeers.pki("missing.pem");
    long config = OpenSSLFactory.initConfig(TlsPeers.pki("server.pem"), missing, null, null, null, null, null,
        null, null, false, false, 0x7, false);
    long ss = TlsPeers.SERVER.bindPort("127.0.0.1", 0);
    try {
      ConfigException e = assertThrows(ConfigException.class, () -> OpenSSLFactory.nativeInit(ss, config));
      assertEquals("OpenSSL can't open key file '" + missing + "' or the password does not match.", e.getMessage());
    } finally {
      TlsPeers.SERVER.closeNative(ss);
    }
    IllegalStateException e = assertThrows(IllegalStateException.class, () -> OpenSSLFactory.nativeInit(0, config));
    assertEquals("server socket must have valid values.", e.getMessage());
    assertEquals(0, OpenSSLFactory.open(0, config));
    assertFalse(OpenSSLFactory.setNextProtocols(config, null));
    assertThrows(IllegalArgumentException.class, () -> OpenSSLFactory.wireProtocols(""));
    assertEquals("\u0002h2\u0008http/1.1", OpenSSLFactory.wireProtocols("h2", "http/1.1"));
  }

  @Test
  void openClientRefusesAServerOutsideTheTrustStore() throws Exception {
    // This JVM trusts only the system's CAs, not the test root.
    try (TlsPeers.Peer server = TlsPeers.server();
        TlsPeers.Conn c = new TlsPeers.Conn()) {
      int port = TlsPeers.port(server);
      assertTrue(c.sock.nativeConnect(c.h, "127.0.0.1", port));
      assertEquals(0, OpenSSLClientFactory.openClient(c.h, "localhost", OpenSSLFactory.wireProtocols("h2")));
      assertFalse(c.sock.isSecure(c.h));
      assertTrue(c.sock.getNativeFd(c.h) >= 0, "the connection stays as it was");
    }
    assertEquals(0, OpenSSLClientFactory.openClient(0, "localhost", null));
    assertEquals(Arrays.asList("halverinssl_npn"), Arrays.asList(com.quendo.jni.NativeLoader.loadSsl()));
  }
}
