// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.quendo.jni.JniSocketImpl;
import com.quendo.jni.SelectManagerJni;
import java.io.FileInputStream;
import java.io.InputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.security.KeyStore;
import java.security.cert.CertificateFactory;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManagerFactory;
import org.junit.jupiter.api.Test;

/**
 * Server handshakes advanced by {@link OpenSSLFactory#handshakeStep} while their connections wait in
 * the select manager, many at once, with JDK clients.
 */
class HandshakeStepTest {
  private static final SelectManagerJni SELECT = new SelectManagerJni();
  private static final int CLIENTS = Integer.getInteger("clients", 500);

  /** One accepted connection with its handshake state. */
  private static final class Server {
    final JniSocketImpl sock = new JniSocketImpl();
    final long h = sock.nativeAllocate();
    int fd;
    boolean done;
  }

  private static SSLContext trustingTestRoot() throws Exception {
    KeyStore ks = KeyStore.getInstance(KeyStore.getDefaultType());
    ks.load(null, null);
    try (InputStream in = new FileInputStream(TlsPeers.pki("root.pem"))) {
      ks.setCertificateEntry("root", CertificateFactory.getInstance("X.509").generateCertificate(in));
    }
    TrustManagerFactory tmf = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
    tmf.init(ks);
    SSLContext ctx = SSLContext.getInstance("TLS");
    ctx.init(null, tmf.getTrustManagers(), null);
    return ctx;
  }

  @Test
  void fiveHundredHandshakesParkedAtOnceEachServeARequest() throws Exception {
    long manager = SELECT.createNative();
    assumeTrue(manager != 0, "no select manager in this build");
    SELECT.initNative(manager);
    long config = TlsPeers.serverConfig();
    long ss = TlsPeers.SERVER.bindPort("127.0.0.1", 0);
    assertNotEquals(0, ss);
    TlsPeers.SERVER.nativeSetConnectionSocketTimeout(ss, 10000);
    TlsPeers.SERVER.nativeListen(ss, CLIENTS + 16);
    OpenSSLFactory.nativeInit(ss, config);
    int port = TlsPeers.SERVER.getLocalPort(ss);
    SSLContext client = trustingTestRoot();
    List<Socket> raw = new ArrayList<>();
    Map<Integer, Server> byFd = new HashMap<>();
    ExecutorService clients = Executors.newFixedThreadPool(32);
    try {
      // Every connection is accepted and parked before any client says a word.
      for (int i = 0; i < CLIENTS; i++) {
        raw.add(new Socket(InetAddress.getLoopbackAddress(), port));
        Server s = new Server();
        assertTrue(s.sock.nativeAccept(ss, s.h, null, null), "accept " + i);
        assertEquals(s.h, OpenSSLFactory.open(s.h, config));
        s.fd = s.sock.getNativeFd(s.h);
        assertEquals(OpenSSLFactory.HANDSHAKE_WANT_READ, OpenSSLFactory.handshakeStep(s.h));
        assertEquals(0, SELECT.addNative(manager, s.fd, true));
        byFd.put(s.fd, s);
      }
      assertEquals(CLIENTS, byFd.size(), "all parked at once");

      List<Future<String>> answers = new ArrayList<>();
      for (int i = 0; i < CLIENTS; i++) {
        Socket plain = raw.get(i);
        String request = "request " + i + "\n";
        answers.add(clients.submit(() -> {
          plain.setSoTimeout(30000);
          try (SSLSocket tls = (SSLSocket) client.getSocketFactory().createSocket(plain, "localhost", port, true)) {
            tls.startHandshake();
            tls.getOutputStream().write(request.getBytes(StandardCharsets.US_ASCII));
            tls.getOutputStream().flush();
            byte[] buf = new byte[256];
            StringBuilder got = new StringBuilder();
            for (int n; got.indexOf("\n") < 0 && (n = tls.getInputStream().read(buf)) > 0; ) {
              got.append(new String(buf, 0, n, StandardCharsets.US_ASCII));
            }
            return got.toString();
          }
        }));
      }

      // The selecting thread: each report advances that handshake one step, or serves the request.
      long[] ready = new long[256];
      byte[] buf = new byte[4096];
      int served = 0;
      long end = System.currentTimeMillis() + 60000;
      while (served < CLIENTS && System.currentTimeMillis() < end) {
        int n = SELECT.selectNative(manager, 200, ready);
        for (int i = 0; i < n; i++) {
          Server s = byFd.get((int) ready[i]);
          if (s == null) {
            continue;
          }
          // A step may leave input in the socket that no later edge reports, and
          // records read ahead inside the TLS library that the socket no longer shows:
          // after each step the re-park checks the socket, and after the handshake a
          // read that does not wait takes what is there before the connection parks.
          boolean again = true;
          while (again) {
            again = false;
            if (!s.done) {
              int r = OpenSSLFactory.handshakeStep(s.h);
              assertNotEquals(OpenSSLFactory.HANDSHAKE_FAILED, r, "handshake of fd " + s.fd);
              s.done = r == OpenSSLFactory.HANDSHAKE_DONE;
              again = s.done || SELECT.addNative(manager, s.fd, false) > 0;
              continue;
            }
            int got = s.sock.readNative(s.h, buf, 0, buf.length, 0);
            if (got == -4) {
              again = SELECT.addNative(manager, s.fd, false) > 0;
              continue;
            }
            assertTrue(got > 0, "read " + got);
            String req = new String(buf, 0, got, StandardCharsets.US_ASCII);
            assertTrue(s.sock.isSecure(s.h));
            byte[] reply = ("served " + req).getBytes(StandardCharsets.US_ASCII);
            assertEquals(reply.length, s.sock.writeNative(s.h, reply, 0, reply.length));
            byFd.remove(s.fd);
            s.sock.nativeClose(s.h);
            s.sock.nativeFree(s.h);
            served++;
          }
        }
      }
      int doneLeft = 0;
      for (Server s : byFd.values()) {
        doneLeft += s.done ? 1 : 0;
      }
      assertEquals(CLIENTS, served, "left with handshakes done: " + doneLeft + " of " + byFd.size());
      for (int i = 0; i < CLIENTS; i++) {
        assertEquals("served request " + i + "\n", answers.get(i).get(30, TimeUnit.SECONDS));
      }
    } finally {
      clients.shutdownNow();
      for (Socket s : raw) {
        s.close();
      }
      for (Server s : byFd.values()) {
        s.sock.nativeClose(s.h);
        s.sock.nativeFree(s.h);
      }
      SELECT.closeNative(manager);
      SELECT.freeNative(manager);
      TlsPeers.SERVER.closeNative(ss);
    }
  }
}
