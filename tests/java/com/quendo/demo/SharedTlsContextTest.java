// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.jni.JniServerSocketImpl;
import com.quendo.testing.NativeConn;
import com.quendo.vfs.OpenSSLFactory;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * TLS listeners of one transport share one context, so that a client's session, made through
 * whichever listener the kernel chose, resumes through any other: with a listener per loop a
 * client that lands on another loop would otherwise pay a full handshake again.
 */
class SharedTlsContextTest {
  private static Path dir;
  private static Certificates certificates;

  @BeforeAll
  static void setUp() throws IOException {
    dir = Files.createTempDirectory("shared-tls");
    certificates = Certificates.selfSigned(dir.resolve("tls"));
  }

  @AfterAll
  static void cleanUp() throws IOException {
    try (var walk = Files.walk(dir)) {
      for (Path p : walk.sorted(java.util.Comparator.reverseOrder()).toList()) {
        Files.deleteIfExists(p);
      }
    }
  }

  /** Runs s_client against `port` with `input` on its standard input; its whole output. */
  private static String client(int port, String input, String... args) throws Exception {
    List<String> argv = new ArrayList<>(List.of("openssl", "s_client", "-connect", "127.0.0.1:" + port,
        "-CAfile", certificates.certificate.toString(), "-ign_eof"));
    argv.addAll(List.of(args));
    Process p = new ProcessBuilder(argv).redirectErrorStream(true).start();
    try (OutputStream in = p.getOutputStream()) {
      in.write(input.getBytes(StandardCharsets.ISO_8859_1));
    }
    byte[] out = p.getInputStream().readAllBytes();
    assertTrue(p.waitFor(20, TimeUnit.SECONDS), "s_client did not end");
    return new String(out, StandardCharsets.ISO_8859_1);
  }

  private static String session(String out) {
    return out.contains("Reused, TLSv1.3") ? "reused" : out.contains("New, TLSv1.3") ? "new" : out;
  }

  @Test
  @Timeout(value = 120, unit = TimeUnit.SECONDS)
  void aSessionMadeThroughOneLoopsListenerResumesThroughEveryLoop() throws Exception {
    Server s = Server.start("--dir", dir.toString(), "--port", "-1", "--tls-port", "0", "--cert-dir",
        dir.resolve("tls").toString(), "--selectors", "4", "--listeners", "per-loop", "--sample-ms", "0");
    try {
      Path saved = dir.resolve("loop-session.pem");
      String request = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
      // The ticket comes after the handshake; the client keeps it once the answer is read.
      String first = client(s.tlsPort(), request, "-tls1_3", "-sess_out", saved.toString());
      assertEquals("new", session(first), first);
      assertTrue(Files.size(saved) > 0, "no session saved");
      // Each connection comes from a port of its own, which the kernel hashes to one of the four
      // listeners: twelve land on the loop that made the session with a chance of 1 in 4^12.
      for (int i = 0; i < 12; i++) {
        String again = client(s.tlsPort(), request, "-tls1_3", "-sess_in", saved.toString());
        assertEquals("reused", session(again), "connection " + i + ": " + again);
        assertTrue(again.contains("HTTP/1.1 "), "no answer over the resumed session: " + again);
      }
    } finally {
      s.stop();
    }
  }

  @Test
  @Timeout(value = 60, unit = TimeUnit.SECONDS)
  void listenersOfTwoPortsBoundToOneContextResumeEachOthersSessions() throws Exception {
    NativeListeners listeners = new NativeListeners(certificates, Options.parse(new String[0]));
    long a = listeners.listen("127.0.0.1", 0, true, false);
    long b = listeners.listen("127.0.0.1", 0, true, false);
    ExecutorService server = Executors.newSingleThreadExecutor();
    try {
      Path saved = dir.resolve("port-session.pem");
      // protocol, made through a, then through b, then through a again
      String[][] cases = {{"-tls1_3", "Reused, TLSv1.3"}, {"-tls1_2", "Reused, TLSv1.2"}};
      for (String[] c : cases) {
        Files.deleteIfExists(saved);
        Future<String> got = server.submit(() -> answerOne(listeners, a));
        String made = client(listeners.port(a), "ping\n", c[0], "-sess_out", saved.toString());
        assertEquals("ping\n", got.get(20, TimeUnit.SECONDS));
        assertTrue(made.contains("New, TLSv"), made);
        for (long ss : new long[] {b, a}) {
          got = server.submit(() -> answerOne(listeners, ss));
          String out = client(listeners.port(ss), "ping\n", c[0], "-sess_in", saved.toString());
          assertEquals("ping\n", got.get(20, TimeUnit.SECONDS));
          assertTrue(out.contains(c[1]), (ss == b ? "the other port: " : "the first port: ") + out);
        }
      }
    } finally {
      server.shutdownNow();
      listeners.closeAll();
    }
  }

  /** Accepts one TLS connection, reads its first line through the handshake and answers it. */
  private static String answerOne(NativeListeners listeners, long ss) {
    try (NativeConn c = new NativeConn()) {
      assertTrue(c.sock.nativeAccept(ss, c.h, c.local, c.remote), "accept");
      assertTrue(listeners.openTls(c.h), "TLS refused");
      byte[] buf = new byte[64];
      int n = c.sock.readNative(c.h, buf, 0, buf.length, 10_000);
      assertTrue(n > 0, "read " + n);
      byte[] pong = "pong\n".getBytes(StandardCharsets.US_ASCII);
      c.sock.writeNative(c.h, pong, 0, pong.length);
      return new String(buf, 0, n, StandardCharsets.US_ASCII);
    }
  }

  @Test
  @Timeout(value = 120, unit = TimeUnit.SECONDS)
  void tlsConnectionsDealtToOtherLoopsOnceEstablishedGoOnServingInOrder() throws Exception {
    Path www = Files.createDirectories(dir.resolve("deal-www"));
    byte[] small = new byte[700];
    new java.util.Random(5).nextBytes(small);
    Files.write(www.resolve("small.bin"), small);
    // A shared listener: whichever loop accepts runs the handshake, then deals the connection out.
    Server s = Server.start("--dir", www.toString(), "--port", "-1", "--tls-port", "0", "--cert-dir",
        dir.resolve("tls").toString(), "--selectors", "3", "--listeners", "shared", "--sample-ms", "0");
    ExecutorService clients = Executors.newFixedThreadPool(6);
    try {
      javax.net.ssl.SSLSocketFactory f = DemoClients.trusting(s).getSocketFactory();
      String one = "GET /small.bin HTTP/1.1\r\nHost: a\r\n\r\n";
      List<Future<Integer>> done = new ArrayList<>();
      for (int c = 0; c < 12; c++) {
        // Alone, or pipelined with the handshake's last flight: then the request may already wait
        // in the TLS layer when the loop that accepted the connection would deal it out.
        int batch = 1 + c % 3;
        done.add(clients.submit(() -> {
          try (java.net.Socket sock = f.createSocket("127.0.0.1", s.tlsPort())) {
            sock.setSoTimeout(10_000);
            java.io.InputStream in = sock.getInputStream();
            int answered = 0;
            for (int round = 0; round < 6; round++) {
              DemoClients.send(sock, one.repeat(batch));
              for (int k = 0; k < batch; k++) {
                String head = readHead(in);
                assertTrue(head.startsWith("HTTP/1.1 200"), head);
                assertTrue(java.util.Arrays.equals(small, in.readNBytes(small.length)), "body");
                answered++;
              }
              // Idle a moment: parked, with nothing buffered, where it may change loops.
              Thread.sleep(round % 2 == 0 ? 20 : 0);
            }
            return answered;
          }
        }));
      }
      for (int c = 0; c < done.size(); c++) {
        assertEquals(6 * (1 + c % 3), done.get(c).get(60, TimeUnit.SECONDS), "client " + c);
      }
    } finally {
      clients.shutdownNow();
      s.stop();
    }
  }

  private static String readHead(java.io.InputStream in) throws IOException {
    StringBuilder b = new StringBuilder();
    while (!b.toString().endsWith("\r\n\r\n")) {
      int c = in.read();
      if (c < 0) {
        throw new IOException("ended in a head: " + b);
      }
      b.append((char) c);
    }
    return b.toString();
  }

  @Test
  void sharingTheContextOfAListenerWithoutOneIsRefused() {
    JniServerSocketImpl natives = new JniServerSocketImpl();
    long plain = natives.bindPort("127.0.0.1", 0);
    long other = natives.bindPort("127.0.0.1", 0);
    try {
      assertThrows(IllegalStateException.class, () -> OpenSSLFactory.nativeInitShared(other, plain),
          "a listener without TLS");
      assertThrows(IllegalStateException.class, () -> OpenSSLFactory.nativeInitShared(other, 0), "no listener");
      assertThrows(IllegalStateException.class, () -> OpenSSLFactory.nativeInitShared(0, plain), "no socket");
    } finally {
      natives.closeNative(plain);
      natives.closeNative(other);
    }
  }
}
