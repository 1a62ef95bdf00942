// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.jni.JniSocketImpl;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * A failed handshake step reports its failure once, by its result, and {@link
 * OpenSSLFactory#handshakeFailure} tells why afterwards.
 */
@Timeout(120)
class HandshakeFailureTest {
  static long config;
  static long ss;
  static int port;

  @BeforeAll
  static void listen() throws Exception {
    config = TlsPeers.serverConfig();
    ss = TlsPeers.SERVER.bindPort("127.0.0.1", 0);
    assertNotEquals(0, ss);
    TlsPeers.SERVER.nativeSetConnectionSocketTimeout(ss, 10000);
    TlsPeers.SERVER.nativeListen(ss, 16);
    OpenSSLFactory.nativeInit(ss, config);
    port = TlsPeers.SERVER.getLocalPort(ss);
  }

  @AfterAll
  static void close() {
    TlsPeers.SERVER.closeNative(ss);
  }

  /** An accepted connection switched to TLS, with its raw peer. */
  static final class Accepted implements AutoCloseable {
    final JniSocketImpl sock = new JniSocketImpl();
    final long h = sock.nativeAllocate();
    final Socket peer;

    Accepted() throws Exception {
      peer = new Socket(InetAddress.getLoopbackAddress(), port);
      assertTrue(sock.nativeAccept(ss, h, null, null));
      assertEquals(h, OpenSSLFactory.open(h, config));
    }

    /** Steps until the handshake stops waiting for input; at most ten seconds. */
    int stepUntilDecided() throws InterruptedException {
      int r = OpenSSLFactory.HANDSHAKE_WANT_READ;
      for (int i = 0; i < 1000 && r == OpenSSLFactory.HANDSHAKE_WANT_READ; i++) {
        r = OpenSSLFactory.handshakeStep(h);
        if (r == OpenSSLFactory.HANDSHAKE_WANT_READ) Thread.sleep(10);
      }
      return r;
    }

    @Override
    public void close() throws Exception {
      peer.close();
      sock.nativeClose(h);
      sock.nativeFree(h);
    }
  }

  static void send(Socket s, String text) {
    try {
      OutputStream out = s.getOutputStream();
      out.write(text.getBytes(StandardCharsets.US_ASCII));
      out.flush();
    } catch (Exception e) {
      throw new RuntimeException(e);
    }
  }

  @Test
  void eachFailureIsAResultWithItsReason() throws Exception {
    Object[][] cases = {
      // what the peer does, and a part of the reason that must be reported
      {"speaks plain HTTP", (Consumer<Socket>) s -> send(s, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "http request"},
      {"sends application data before its hello",
        (Consumer<Socket>) s -> send(s, "\u0017\u0003\u0003\u0000\u0005hello"), "SSL routines"},
      {"closes before its hello", (Consumer<Socket>) s -> {
        try {
          s.close();
        } catch (Exception e) {
          throw new RuntimeException(e);
        }
      }, "the peer"},
      {"resets before its hello", (Consumer<Socket>) s -> {
        try {
          s.setSoLinger(true, 0);
          s.close();
        } catch (Exception e) {
          throw new RuntimeException(e);
        }
      }, "the peer"},
    };
    for (Object[] c : cases) {
      String what = (String) c[0];
      try (Accepted a = new Accepted()) {
        assertEquals(OpenSSLFactory.HANDSHAKE_WANT_READ, OpenSSLFactory.handshakeStep(a.h), what);
        assertNull(OpenSSLFactory.handshakeFailure(a.h), what + ": no failure yet");
        @SuppressWarnings("unchecked")
        Consumer<Socket> peer = (Consumer<Socket>) c[1];
        peer.accept(a.peer);
        // The step returns normally: a pending exception would be thrown here.
        assertEquals(OpenSSLFactory.HANDSHAKE_FAILED, a.stepUntilDecided(), what);
        String reason = OpenSSLFactory.handshakeFailure(a.h);
        assertNotNull(reason, what);
        assertTrue(reason.contains((String) c[2]), what + ": " + reason);
        // Stepping the closed connection fails again, with the reason of that step.
        assertEquals(OpenSSLFactory.HANDSHAKE_FAILED, OpenSSLFactory.handshakeStep(a.h), what);
        assertEquals("not an open TLS connection", OpenSSLFactory.handshakeFailure(a.h), what);
      }
    }
  }

  @Test
  void theReasonBelongsToTheFailedConnectionAndItsThread() throws Exception {
    try (Accepted failed = new Accepted(); Accepted waiting = new Accepted()) {
      send(failed.peer, "GET / HTTP/1.1\r\n\r\n");
      assertEquals(OpenSSLFactory.HANDSHAKE_FAILED, failed.stepUntilDecided());
      assertEquals(OpenSSLFactory.HANDSHAKE_WANT_READ, OpenSSLFactory.handshakeStep(waiting.h));
      assertNull(OpenSSLFactory.handshakeFailure(waiting.h), "another connection's failure");
      assertNotNull(OpenSSLFactory.handshakeFailure(failed.h), "a later step of another connection keeps it");
      String elsewhere = CompletableFuture.supplyAsync(() -> OpenSSLFactory.handshakeFailure(failed.h))
          .get(30, TimeUnit.SECONDS);
      assertNull(elsewhere, "another thread's");
      assertNull(OpenSSLFactory.handshakeFailure(0));
    }
  }
}
