// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.jni.JniSocketImpl;
import java.io.IOException;
import java.io.InputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import javax.net.ssl.SSLSocket;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * One connection record serves connection after connection: closed in any way and accepted into
 * again (without switching it to TLS a second time), its next first read runs a fresh handshake,
 * and data flows. Three rounds on one record for each way of closing.
 */
class TlsRecordReuseTest extends TlsServerFixture {
  private static final int ROUNDS = 3;
  private static final int READ_MS = 10000;

  /** How a round's connection ends before the next is accepted into its record. */
  enum Close {
    PEER_CLOSE_NOTIFY,
    PEER_RESET,
    OUR_CLOSE,
    CLOSE_FROM_ANOTHER_THREAD,
    FAILED_HANDSHAKE,
  }

  @ParameterizedTest
  @EnumSource(Close.class)
  void aRecordAcceptedIntoAgainHandshakesAgain(Close how) throws Exception {
    try (TlsPeers.Listener listener = new TlsPeers.Listener(config); TlsPeers.Conn c = new TlsPeers.Conn()) {
      for (int round = 0; round < ROUNDS; round++) {
        String tag = how + " round " + round;
        if (how == Close.FAILED_HANDSHAKE) {
          failHandshake(listener, c, round == 0, tag);
          // The round's good connection follows in the same record, closed by us.
          servePeerCloses(listener, c, false, tag, Close.OUR_CLOSE);
        } else if (how == Close.PEER_RESET) {
          serveJdkClientThatResets(listener, c, round == 0, tag);
        } else {
          servePeerCloses(listener, c, round == 0, tag, how);
        }
      }
    }
  }

  private static void accept(TlsPeers.Listener listener, TlsPeers.Conn c, boolean first, String tag) {
    assertTrue(c.sock.nativeAccept(listener.ss, c.h, c.local, c.remote), "accept: " + tag);
    if (first) {
      assertEquals(c.h, OpenSSLFactory.open(c.h, config), tag);
    }
  }

  /** Reads until `want` arrived; the text read. */
  private static String readText(JniSocketImpl sock, long h, String want, String tag) {
    StringBuilder got = new StringBuilder();
    byte[] buf = new byte[4096];
    long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
    while (got.indexOf(want) < 0 && System.nanoTime() < end) {
      int n = sock.readNative(h, buf, 0, buf.length, READ_MS);
      assertTrue(n > 0, "read " + n + " after '" + got + "': " + tag);
      got.append(new String(buf, 0, n, StandardCharsets.ISO_8859_1));
    }
    assertTrue(got.indexOf(want) >= 0, got + ": " + tag);
    return got.toString();
  }

  private static void write(JniSocketImpl sock, long h, String text, String tag) {
    byte[] b = text.getBytes(StandardCharsets.ISO_8859_1);
    assertEquals(b.length, sock.writeNative(h, b, 0, b.length), "write: " + tag);
  }

  /** An s_client round: a handshake, a line each way, then the close `how`. */
  private static void servePeerCloses(TlsPeers.Listener listener, TlsPeers.Conn c, boolean first, String tag,
      Close how) throws Exception {
    try (TlsPeers.Peer client = TlsPeers.client(listener.port())) {
      accept(listener, c, first, tag);
      String ping = "ping " + tag + "\n";
      client.send(ping);
      readText(c.sock, c.h, ping, tag);
      assertTrue(c.sock.isSecure(c.h), tag);
      write(c.sock, c.h, "pong " + tag + "\n", tag);
      assertTrue(client.waitFor("pong " + tag, 20000), client.output());
      switch (how) {
        case PEER_CLOSE_NOTIFY: {
          // s_client sends its close-notify when its input ends.
          client.closeInput();
          byte[] buf = new byte[64];
          assertEquals(JniSocketImpl.RESULT_FAIL, c.sock.readNative(c.h, buf, 0, buf.length, READ_MS), tag);
          break;
        }
        case OUR_CLOSE:
          c.sock.nativeClose(c.h);
          break;
        case CLOSE_FROM_ANOTHER_THREAD: {
          CountDownLatch reading = new CountDownLatch(1);
          Future<Integer> read = pool.submit(() -> {
            byte[] buf = new byte[64];
            reading.countDown();
            return c.sock.readNative(c.h, buf, 0, buf.length, 60000);
          });
          assertTrue(reading.await(10, TimeUnit.SECONDS), tag);
          c.sock.nativeClose(c.h);
          int r = read.get(30, TimeUnit.SECONDS);
          assertTrue(r == JniSocketImpl.RESULT_FAIL || r == JniSocketImpl.RESULT_RESET, r + ": " + tag);
          break;
        }
        default:
          throw new AssertionError(how);
      }
    }
  }

  /** A JDK client that shakes hands, exchanges a line and resets the connection. */
  private static void serveJdkClientThatResets(TlsPeers.Listener listener, TlsPeers.Conn c, boolean first,
      String tag) throws Exception {
    Socket raw = new Socket(InetAddress.getLoopbackAddress(), listener.port());
    accept(listener, c, first, tag);
    SSLSocket tls = (SSLSocket) TlsPeers.jdkClient().getSocketFactory().createSocket(raw, "localhost",
        listener.port(), false);
    tls.setSoTimeout(20000);
    String ping = "ping " + tag + "\n";
    Future<String> peer = pool.submit(() -> {
      tls.getOutputStream().write(ping.getBytes(StandardCharsets.ISO_8859_1));
      tls.getOutputStream().flush();
      InputStream in = tls.getInputStream();
      StringBuilder got = new StringBuilder();
      while (got.indexOf("\n") < 0) {
        int b = in.read();
        if (b < 0) {
          break;
        }
        got.append((char) b);
      }
      return got.toString();
    });
    readText(c.sock, c.h, ping, tag);
    write(c.sock, c.h, "pong\n", tag);
    assertEquals("pong\n", peer.get(30, TimeUnit.SECONDS), tag);
    raw.setSoLinger(true, 0);
    raw.close();
    byte[] buf = new byte[64];
    int r = c.sock.readNative(c.h, buf, 0, buf.length, READ_MS);
    assertTrue(r == JniSocketImpl.RESULT_FAIL || r == JniSocketImpl.RESULT_RESET, r + ": " + tag);
  }

  /** A client that speaks no TLS: the first read fails and closes the record. */
  private static void failHandshake(TlsPeers.Listener listener, TlsPeers.Conn c, boolean first, String tag)
      throws Exception {
    try (Socket plain = new Socket(InetAddress.getLoopbackAddress(), listener.port())) {
      accept(listener, c, first, tag);
      plain.getOutputStream().write("GET / HTTP/1.0\r\n\r\n".getBytes(StandardCharsets.ISO_8859_1));
      byte[] buf = new byte[64];
      int r;
      try {
        r = c.sock.readNative(c.h, buf, 0, buf.length, READ_MS);
      } catch (Exception e) {
        // OpenSSL's reason for the refused handshake, raised by the native read
        assertTrue(e instanceof IOException, e.toString());
        r = JniSocketImpl.RESULT_FAIL;
      }
      assertEquals(JniSocketImpl.RESULT_FAIL, r, tag);
    }
  }
}
