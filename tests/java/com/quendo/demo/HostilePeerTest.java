// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.quendo.testing.Descriptors;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.cert.X509Certificate;
import java.util.Arrays;
import java.util.Map;
import java.util.Random;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLEngine;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManager;
import javax.net.ssl.X509TrustManager;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * TLS peers that misbehave, against the demo server on the native libraries:
 * garbage, cut, dripped and huge hellos, a reset in the middle of the
 * handshake, a client that stalls after it, and one that keeps sending after
 * its close_notify. After each attack the server closes the attacker's
 * connection within its timeout, still serves a normal client, and no request
 * thread is left inside a native call.
 */
@Timeout(60)
class HostilePeerTest {
  private static final int TIMEOUT_MS = 1500;
  private static Server server;
  private static Path dir;
  private static SSLContext trustAll;
  private static int descriptorsBefore;

  @BeforeAll
  static void start() throws Exception {
    descriptorsBefore = Descriptors.baseline();
    dir = Files.createTempDirectory("hostile");
    Path www = Files.createDirectories(dir.resolve("www"));
    Files.writeString(www.resolve("small.txt"), "small file\n");
    server = Server.start("--dir", www.toString(), "--host", "127.0.0.1", "--port", "0", "--tls-port", "0",
        "--cert-dir", dir.resolve("tls").toString(), "--threads", "4", "--timeout-ms", String.valueOf(TIMEOUT_MS),
        "--sample-ms", "0");
    trustAll = SSLContext.getInstance("TLS");
    trustAll.init(null, new TrustManager[] {new X509TrustManager() {
      @Override
      public void checkClientTrusted(X509Certificate[] chain, String authType) {}

      @Override
      public void checkServerTrusted(X509Certificate[] chain, String authType) {}

      @Override
      public X509Certificate[] getAcceptedIssuers() {
        return new X509Certificate[0];
      }
    }}, null);
  }

  @AfterAll
  static void stop() throws Exception {
    if (server != null) server.stop();
    try (var files = Files.walk(dir)) {
      files.sorted((a, b) -> b.compareTo(a)).forEach(p -> p.toFile().delete());
    }
    Descriptors.assertBackTo(descriptorsBefore);
  }

  /** After every attack: a normal client is served and no request thread hangs in a native call. */
  @AfterEach
  void serverStillServes() throws Exception {
    assertEquals("small file\n", normalGet(), "a normal client after the attack");
    assertNoThreadStuck();
  }

  private static Socket raw() throws IOException {
    Socket s = new Socket();
    s.connect(new InetSocketAddress("127.0.0.1", server.tlsPort()), 5000);
    s.setSoTimeout(TIMEOUT_MS * 4);
    return s;
  }

  /** A real ClientHello record, as the JDK's client sends it first. */
  private static byte[] clientHello() throws Exception {
    SSLEngine e = trustAll.createSSLEngine("localhost", server.tlsPort());
    e.setUseClientMode(true);
    e.beginHandshake();
    ByteBuffer out = ByteBuffer.allocate(e.getSession().getPacketBufferSize());
    e.wrap(ByteBuffer.allocate(0), out);
    return Arrays.copyOf(out.array(), out.position());
  }

  /** Reads until the server closes: true when it did so within the bound. */
  private static boolean serverCloses(Socket s) {
    long until = System.nanoTime() + TIMEOUT_MS * 4L * 1_000_000;
    byte[] b = new byte[4096];
    try {
      InputStream in = s.getInputStream();
      while (System.nanoTime() < until) {
        if (in.read(b) < 0) return true;
      }
      return false;
    } catch (SocketTimeoutException e) {
      return false;
    } catch (IOException e) {
      return true;  // reset by the server
    }
  }

  private static String normalGet() throws Exception {
    try (SSLSocket s = (SSLSocket) trustAll.getSocketFactory().createSocket("127.0.0.1", server.tlsPort())) {
      s.setSoTimeout(10000);
      s.getOutputStream().write(
          "GET /small.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".getBytes(StandardCharsets.US_ASCII));
      String reply = new String(s.getInputStream().readAllBytes(), StandardCharsets.ISO_8859_1);
      assertTrue(reply.startsWith("HTTP/1.1 200"), reply);
      return reply.substring(reply.indexOf("\r\n\r\n") + 4);
    }
  }

  private static void assertNoThreadStuck() throws InterruptedException {
    long until = System.nanoTime() + TIMEOUT_MS * 3L * 1_000_000;
    String stuck;
    do {
      stuck = null;
      for (Map.Entry<Thread, StackTraceElement[]> e : Thread.getAllStackTraces().entrySet()) {
        StackTraceElement[] st = e.getValue();
        if (e.getKey().getName().startsWith("request") && st.length > 0 && st[0].isNativeMethod()
            && st[0].getClassName().startsWith("com.quendo.")) {
          stuck = e.getKey().getName() + " in " + st[0];
        }
      }
      if (stuck == null) return;
      Thread.sleep(100);
    } while (System.nanoTime() < until);
    fail("a request thread stays in a native call: " + stuck);
  }

  @ParameterizedTest
  @ValueSource(strings = {"garbage", "cut hello", "dripped hello", "huge hello", "reset mid-handshake",
      "stall after handshake", "data after close_notify"})
  void attack(String kind) throws Exception {
    byte[] hello = clientHello();
    switch (kind) {
      case "garbage": {
        try (Socket s = raw()) {
          byte[] junk = new byte[8192];
          new Random(1).nextBytes(junk);
          s.getOutputStream().write(junk);
          assertTrue(serverCloses(s), kind);
        }
        break;
      }
      case "cut hello": {
        try (Socket s = raw()) {
          s.getOutputStream().write(hello, 0, hello.length / 2);
          assertTrue(serverCloses(s), kind);
        }
        break;
      }
      case "dripped hello": {
        // A few bytes well inside the timeout, then silence: the handshake's
        // own deadline ends it.
        try (Socket s = raw()) {
          OutputStream out = s.getOutputStream();
          for (int i = 0; i < 10; i++) {
            out.write(hello[i]);
            out.flush();
            Thread.sleep(50);
          }
          assertTrue(serverCloses(s), kind);
        }
        break;
      }
      case "huge hello": {
        // A handshake record announcing a 16 MB ClientHello, followed by a flood.
        try (Socket s = raw()) {
          OutputStream out = s.getOutputStream();
          byte[] head = {0x16, 0x03, 0x01, 0x40, 0x00, 0x01, (byte) 0xff, (byte) 0xff, (byte) 0xff};
          out.write(head);
          byte[] flood = new byte[16384];
          try {
            for (int i = 0; i < 32; i++) out.write(flood);
          } catch (IOException closedByServer) {
            // the server gave up on it early
          }
          assertTrue(serverCloses(s), kind);
        }
        break;
      }
      case "reset mid-handshake": {
        for (int i = 0; i < 20; i++) {
          Socket s = raw();
          s.getOutputStream().write(hello, 0, hello.length / 3);
          s.setSoLinger(true, 0);
          s.close();
        }
        break;
      }
      case "stall after handshake": {
        try (SSLSocket s = (SSLSocket) trustAll.getSocketFactory().createSocket("127.0.0.1", server.tlsPort())) {
          s.setSoTimeout(TIMEOUT_MS * 4);
          s.startHandshake();
          assertTrue(serverCloses(s), kind);
        }
        break;
      }
      case "data after close_notify": {
        try (Socket plain = raw();
            SSLSocket s = (SSLSocket) trustAll.getSocketFactory().createSocket(plain, "localhost",
                server.tlsPort(), false)) {
          s.startHandshake();
          s.getOutputStream().write(
              "GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n".getBytes(StandardCharsets.US_ASCII));
          s.getOutputStream().flush();
          byte[] b = new byte[4096];
          int n = s.getInputStream().read(b);
          assertTrue(n > 0 && new String(b, 0, n, StandardCharsets.ISO_8859_1).startsWith("HTTP/1.1 200"));
          s.shutdownOutput();  // close_notify
          byte[] junk = new byte[4096];
          new Random(2).nextBytes(junk);
          try {
            for (int i = 0; i < 64; i++) plain.getOutputStream().write(junk);
          } catch (IOException closedByServer) {
            // the server stopped reading and closed
          }
          assertTrue(serverCloses(plain), kind);
        }
        break;
      }
      default:
        fail(kind);
    }
  }
}
