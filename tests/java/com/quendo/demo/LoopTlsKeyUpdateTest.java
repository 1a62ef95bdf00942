// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.Security;
import java.util.Random;
import javax.net.ssl.SSLSocket;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * TLS 1.3 key updates and close_notify through the loops, on whichever backend the suite runs:
 * the client's key limits are set so low that it updates its keys (and asks the server to update
 * its own) every kilobyte, so a keep-alive connection sees dozens of updates in both directions
 * between its requests and answers.
 */
class LoopTlsKeyUpdateTest {
  private static final boolean PORTABLE = Boolean.getBoolean("halverin.portable");
  private static final int SIZE = 3000;

  static {
    // Read by the JDK's TLS classes once, when they first load: before any is used here.
    Security.setProperty("jdk.tls.keyLimits",
        "AES/GCM/NoPadding KeyUpdate 1024, ChaCha20-Poly1305 KeyUpdate 1024");
  }

  private static Path www;
  private static Server server;
  private static byte[] body;

  @BeforeAll
  static void start() throws IOException {
    assumeFalse(PORTABLE, "without a select manager the native transport has no loops");
    Path dir = Files.createTempDirectory("key-update-test");
    www = Files.createDirectories(dir.resolve("www"));
    body = new byte[SIZE];
    new Random(3).nextBytes(body);
    Files.write(www.resolve("a.bin"), body);
    server = Server.start("--dir", www.toString(), "--port", "-1", "--tls-port", "0",
        "--cert-dir", dir.resolve("tls").toString(), "--selectors", "1", "--sample-ms", "0");
  }

  @AfterAll
  static void stop() {
    if (server != null) {
      server.stop();
    }
  }

  private static SSLSocket connect() throws Exception {
    SSLSocket s = (SSLSocket) DemoClients.trusting(server).getSocketFactory().createSocket();
    s.connect(new InetSocketAddress("127.0.0.1", server.tlsPort()), 5000);
    s.setSoTimeout(10_000);
    s.setEnabledProtocols(new String[] {"TLSv1.3"});
    s.startHandshake();
    return s;
  }

  /** One answer's body, its head read up to the blank line and its length taken from it. */
  private static byte[] readAnswer(InputStream in) throws IOException {
    ByteArrayOutputStream head = new ByteArrayOutputStream();
    while (!head.toString(StandardCharsets.ISO_8859_1).endsWith("\r\n\r\n")) {
      int b = in.read();
      if (b < 0) {
        throw new IOException("the connection ended in a head: " + head);
      }
      head.write(b);
    }
    String h = head.toString(StandardCharsets.ISO_8859_1);
    assertTrue(h.startsWith("HTTP/1.1 200"), h);
    int at = h.toLowerCase().indexOf("content-length: ");
    int len = Integer.parseInt(h.substring(at + 16, h.indexOf("\r\n", at)).trim());
    byte[] b = in.readNBytes(len);
    assertEquals(len, b.length, "answer cut short");
    return b;
  }

  @Test
  void keepAliveAnswersSurviveKeyUpdatesEveryKilobyteBothWays() throws Exception {
    try (SSLSocket s = connect()) {
      assertEquals("TLSv1.3", s.getSession().getProtocol());
      InputStream in = s.getInputStream();
      for (int i = 0; i < 200; i++) {
        // Pipelined in pairs, so an update can fall between two requests of one read.
        DemoClients.send(s, "GET /a.bin HTTP/1.1\r\nHost: a\r\n\r\nGET /a.bin HTTP/1.1\r\nHost: a\r\n\r\n");
        assertArrayEquals(body, readAnswer(in), "answer " + 2 * i);
        assertArrayEquals(body, readAnswer(in), "answer " + (2 * i + 1));
      }
    }
  }

  @Test
  void aClientsCloseNotifyEndsTheConnectionAfterItsAnswer() throws Exception {
    try (SSLSocket s = connect()) {
      InputStream in = s.getInputStream();
      DemoClients.send(s, "GET /a.bin HTTP/1.1\r\nHost: a\r\n\r\n");
      assertArrayEquals(body, readAnswer(in));
      DemoClients.send(s, "GET /a.bin HTTP/1.1\r\nHost: a\r\n\r\n");
      // The half-close of TLS 1.3: the request, then the client's close_notify.
      s.shutdownOutput();
      assertArrayEquals(body, readAnswer(in), "the answer to the request before the close_notify");
      assertEquals(-1, in.read(), "the server did not end the connection");
    }
  }
}
