// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.quendo.testing.KernelWait;
import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.io.RandomAccessFile;
import java.lang.management.ManagementFactory;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.net.ssl.SSLContext;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The native transport's loops, from real clients: a loop owns its connections from accept to
 * close, so what one connection waits for (a slow reader, a full socket buffer, an idle peer)
 * must never hold up the others of the same loop. Most cases use a server of one loop, so every
 * connection shares it.
 */
class NativeLoopsTest {
  private static final boolean PORTABLE = Boolean.getBoolean("halverin.portable");
  private static final int SMALL = 1000;
  /** Above what is kept in memory, so it leaves by sendfile on plain connections. */
  private static final int FILE = 300_000;
  private static final int MEDIUM = 60_000;
  private static final long HUGE = 100L << 20;

  private static Path dir;
  private static Path www;
  private static Server oneLoop;

  @BeforeAll
  static void start() throws IOException {
    assumeFalse(PORTABLE, "without a select manager the native transport has no loops");
    dir = Files.createTempDirectory("loops-test");
    www = Files.createDirectories(dir.resolve("www"));
    Random r = new Random(7);
    write(www.resolve("small.bin"), SMALL, r);
    write(www.resolve("file.bin"), FILE, r);
    write(www.resolve("medium.bin"), MEDIUM, r);
    // A hole reads as zeros: 100 MB without writing them.
    try (RandomAccessFile f = new RandomAccessFile(www.resolve("huge.bin").toFile(), "rw")) {
      f.setLength(HUGE);
    }
    oneLoop = Server.start("--dir", www.toString(), "--port", "0", "--tls-port", "0",
        "--cert-dir", dir.resolve("tls").toString(), "--selectors", "1", "--sample-ms", "0",
        "--timeout-ms", "60000");
  }

  @AfterAll
  static void stop() {
    if (oneLoop != null) {
      oneLoop.stop();
    }
  }

  private static void write(Path p, int size, Random r) throws IOException {
    byte[] b = new byte[size];
    r.nextBytes(b);
    Files.write(p, b);
  }

  // ---- one loop, many kinds of waiting

  @ParameterizedTest
  @ValueSource(booleans = {false, true})
  void aSlowReaderOfAHugeFileDoesNotDelayTheLoopsOtherConnections(boolean tls) throws Exception {
    try (Socket slow = connect(oneLoop, tls)) {
      // Asks for 100 MB and reads nothing yet: its answer fills the socket buffers and waits.
      DemoClients.send(slow, "GET /huge.bin HTTP/1.1\r\nHost: a\r\n\r\n");
      assertTrue(KernelWait.awaitSenderStalled(slow, 20), "the huge answer never filled the connection");
      byte[] small = Files.readAllBytes(www.resolve("small.bin"));
      byte[] file = Files.readAllBytes(www.resolve("file.bin"));
      for (int i = 0; i < 20; i++) {
        // A fresh connection each time, on the same (only) loop; a stalled loop would time out.
        try (Socket other = connect(oneLoop, i % 2 == 0 ? tls : !tls)) {
          other.setSoTimeout(5000);
          DemoClients.send(other, "GET /small.bin HTTP/1.1\r\nHost: a\r\n\r\nGET /file.bin HTTP/1.1\r\nHost: a\r\n\r\n");
          InputStream in = other.getInputStream();
          assertBody(small, readResponse(in), "small, client " + i);
          assertBody(file, readResponse(in), "file, client " + i);
        }
      }
      // The slow reader gets every byte, and then its connection serves again.
      slow.setSoTimeout(30_000);
      InputStream in = slow.getInputStream();
      String head = readHead(in);
      assertTrue(head.startsWith("HTTP/1.1 200"), head);
      assertEquals(HUGE, contentLength(head));
      byte[] buf = new byte[1 << 16];
      long left = HUGE;
      while (left > 0) {
        int n = in.read(buf, 0, (int) Math.min(buf.length, left));
        assertTrue(n > 0, "ended with " + left + " bytes to come");
        for (int i = 0; i < n; i++) {
          if (buf[i] != 0) {
            throw new AssertionError("byte " + (HUGE - left + i) + " is " + buf[i]);
          }
        }
        left -= n;
      }
      DemoClients.send(slow, "GET /small.bin HTTP/1.1\r\nHost: a\r\n\r\n");
      assertBody(small, readResponse(in), "after the huge file");
    }
  }

  @ParameterizedTest
  @ValueSource(booleans = {false, true})
  void pipelinedRequestsAreAnsweredInOrderThroughFullBuffersAndCloseWhenAsked(boolean tls) throws Exception {
    byte[] small = Files.readAllBytes(www.resolve("small.bin"));
    byte[] medium = Files.readAllBytes(www.resolve("medium.bin"));
    byte[] file = Files.readAllBytes(www.resolve("file.bin"));
    try (Socket s = connect(oneLoop, tls)) {
      // Answers of several MB for requests sent in one go, read only once all are sent: the
      // server's writes fill the socket and must wait for room, in order, files in between.
      StringBuilder batch = new StringBuilder();
      List<byte[]> want = new ArrayList<>();
      for (int i = 0; i < 40; i++) {
        String path = i % 10 == 9 ? "/file.bin" : i % 3 == 0 ? "/small.bin" : "/medium.bin";
        batch.append("GET ").append(path).append(" HTTP/1.1\r\nHost: a\r\n\r\n");
        want.add(path.equals("/file.bin") ? file : path.equals("/small.bin") ? small : medium);
      }
      batch.append("HEAD /small.bin HTTP/1.1\r\nHost: a\r\n\r\n");
      batch.append("GET /missing HTTP/1.1\r\nHost: a\r\n\r\n");
      batch.append("GET /small.bin HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      // Never answered: the connection ends with the answer that asked for it.
      batch.append("GET /medium.bin HTTP/1.1\r\nHost: a\r\n\r\n");
      DemoClients.send(s, batch.toString());
      assertTrue(KernelWait.awaitSenderStalled(s, 20), "the answers never filled the connection");
      InputStream in = s.getInputStream();
      for (int i = 0; i < want.size(); i++) {
        assertBody(want.get(i), readResponse(in), "answer " + i);
      }
      String head = readHead(in);
      assertTrue(head.startsWith("HTTP/1.1 200") && contentLength(head) == SMALL, head);
      head = readHead(in);
      assertTrue(head.startsWith("HTTP/1.1 404"), head);
      in.readNBytes((int) contentLength(head));
      byte[] last = readResponse(in);
      assertBody(small, last, "the closing answer");
      assertEquals(-1, readOrEnd(in), "open after Connection: close");
    }
  }

  @ParameterizedTest
  @ValueSource(booleans = {false, true})
  void aRequestThatDripsInIsAnsweredAndAHeadTooLongGets400(boolean tls) throws Exception {
    byte[] small = Files.readAllBytes(www.resolve("small.bin"));
    try (Socket s = connect(oneLoop, tls)) {
      byte[] req = "GET /small.bin HTTP/1.1\r\nHost: a\r\n\r\n".getBytes(StandardCharsets.ISO_8859_1);
      OutputStream out = s.getOutputStream();
      for (byte b : req) {
        out.write(b);
        out.flush();
        Thread.sleep(3);
      }
      assertBody(small, readResponse(s.getInputStream()), "dripped request");
      // Longer than the longest head accepted.
      char[] filler = new char[20_000];
      Arrays.fill(filler, 'a');
      DemoClients.send(s, "GET /small.bin HTTP/1.1\r\nHost: a\r\nX: " + new String(filler) + "\r\n\r\n");
      String head = readHead(s.getInputStream());
      assertTrue(head.startsWith("HTTP/1.1 400") && head.contains("Connection: close"), head);
    }
  }

  @Test
  void tlsKeepAliveThroughTheLoopWithTheJdkHttpClient() throws Exception {
    byte[] small = Files.readAllBytes(www.resolve("small.bin"));
    byte[] file = Files.readAllBytes(www.resolve("file.bin"));
    long before = accepted(oneLoop);
    HttpClient client = HttpClient.newBuilder().version(HttpClient.Version.HTTP_1_1)
        .sslContext(DemoClients.trusting(oneLoop)).connectTimeout(java.time.Duration.ofSeconds(5)).build();
    for (int i = 0; i < 60; i++) {
      String path = i % 4 == 3 ? "/file.bin" : "/small.bin";
      HttpResponse<byte[]> r = client.send(HttpRequest.newBuilder(
          URI.create("https://localhost:" + oneLoop.tlsPort() + path)).timeout(java.time.Duration.ofSeconds(10))
          .build(), HttpResponse.BodyHandlers.ofByteArray());
      assertEquals(200, r.statusCode());
      assertBody(path.equals("/file.bin") ? file : small, r.body(), "request " + i);
      assertTrue(r.headers().firstValue("strict-transport-security").isPresent());
    }
    // The status page's own request is the one other connection.
    assertEquals(before + 2, accepted(oneLoop), "60 requests over one TLS connection");
  }

  // ---- many loops, many idle connections

  @Test
  void tenThousandIdleKeepAliveConnectionsWhileOthersAreServed() throws Exception {
    int idle = 10_000;
    long limit = ((com.sun.management.UnixOperatingSystemMXBean)
        ManagementFactory.getOperatingSystemMXBean()).getMaxFileDescriptorCount();
    assumeTrue(limit >= idle + 1000, "descriptor limit " + limit + " is below " + (idle + 1000)
        + " (raise ulimit -n); the server needs one per connection");
    Server s = Server.start("--dir", www.toString(), "--port", "0", "--tls-port", "-1",
        "--selectors", "4", "--sample-ms", "0", "--timeout-ms", "600000");
    // The idle clients live in a process of their own, which has a descriptor table of its own.
    ProcessBuilder pb = new ProcessBuilder(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
        "-cp", jarOf(IdleClients.class) + java.io.File.pathSeparator + jarOf(org.junit.jupiter.api.Assertions.class),
        IdleClients.class.getName(),
        Integer.toString(s.plainPort()), Integer.toString(idle));
    pb.environment().remove("LD_PRELOAD");
    pb.environment().remove("ASAN_OPTIONS");
    pb.redirectErrorStream(true);
    Process p = pb.start();
    try {
      BufferedReader from = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8));
      OutputStream to = p.getOutputStream();
      String line = from.readLine();
      assumeTrue(line != null && !line.startsWith("LIMIT"), "the client process cannot open enough: " + line);
      assertEquals("OPEN " + idle, line);
      assertTrue(openConnections(s) >= idle, "server sees " + openConnections(s));
      // Meanwhile other clients come and go, and are served at once.
      byte[] small = Files.readAllBytes(www.resolve("small.bin"));
      for (int i = 0; i < 200; i++) {
        try (Socket c = connect(s, false)) {
          c.setSoTimeout(5000);
          DemoClients.send(c, "GET /small.bin HTTP/1.1\r\nHost: a\r\n\r\nGET /file.bin HTTP/1.1\r\nHost: a\r\n\r\n");
          assertBody(small, readResponse(c.getInputStream()), "client " + i);
          assertEquals(FILE, readResponse(c.getInputStream()).length, "client " + i);
        }
      }
      // Then every idle connection asks once more and is answered.
      to.write("again\n".getBytes(StandardCharsets.UTF_8));
      to.flush();
      assertEquals("SERVED " + idle, from.readLine());
    } finally {
      p.getOutputStream().close();
      if (!p.waitFor(60, TimeUnit.SECONDS)) {
        p.destroyForcibly();
      }
      s.stop();
    }
  }

  /**
   * The other process of the idle test: opens COUNT keep-alive connections, makes one request on
   * each, prints "OPEN n", and on a line from its input makes one more request on each and prints
   * "SERVED n"; it ends when its input ends. "LIMIT n" when it could open only n.
   */
  public static final class IdleClients {
    public static void main(String[] args) throws Exception {
      int port = Integer.parseInt(args[0]);
      int count = Integer.parseInt(args[1]);
      byte[] req = "GET /small.bin HTTP/1.1\r\nHost: a\r\n\r\n".getBytes(StandardCharsets.ISO_8859_1);
      List<Socket> open = new ArrayList<>();
      try {
        for (int i = 0; i < count; i++) {
          Socket s = new Socket();
          s.connect(new InetSocketAddress("127.0.0.1", port), 10_000);
          s.setSoTimeout(30_000);
          open.add(s);
        }
      } catch (IOException e) {
        System.out.println("LIMIT " + open.size() + " " + e);
        return;
      }
      System.out.println("OPEN " + (ask(open, req) ? open.size() : -1));
      BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
      while (in.readLine() != null) {
        System.out.println("SERVED " + (ask(open, req) ? open.size() : -1));
      }
      for (Socket s : open) {
        s.close();
      }
    }

    /** One request on every connection, all sent before any answer is read. */
    private static boolean ask(List<Socket> open, byte[] req) throws IOException {
      for (Socket s : open) {
        s.getOutputStream().write(req);
      }
      for (Socket s : open) {
        if (readResponse(s.getInputStream()).length != SMALL) {
          return false;
        }
      }
      return true;
    }
  }

  // ---- helpers

  private static String jarOf(Class<?> c) throws Exception {
    return Path.of(c.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
  }

  private static Socket connect(Server s, boolean tls) throws Exception {
    Socket plain = new Socket();
    plain.connect(new InetSocketAddress("127.0.0.1", tls ? s.tlsPort() : s.plainPort()), 5000);
    plain.setSoTimeout(20_000);
    if (!tls) {
      return plain;
    }
    javax.net.ssl.SSLSocket sock = (javax.net.ssl.SSLSocket) DemoClients.trusting(s).getSocketFactory()
        .createSocket(plain, "localhost", s.tlsPort(), true);
    sock.startHandshake();
    return sock;
  }

  private static String readHead(InputStream in) throws IOException {
    ByteArrayOutputStream head = new ByteArrayOutputStream();
    int state = 0;
    while (state < 4) {
      int c = in.read();
      if (c < 0) {
        throw new IOException("closed inside a response head: " + head);
      }
      head.write(c);
      state = (c == '\r' && (state == 0 || state == 2)) || (c == '\n' && (state == 1 || state == 3)) ? state + 1
          : c == '\r' ? 1 : 0;
    }
    return head.toString(StandardCharsets.ISO_8859_1);
  }

  private static long contentLength(String head) {
    Matcher m = Pattern.compile("\r\nContent-Length: (\\d+)\r\n").matcher(head);
    assertTrue(m.find(), head);
    return Long.parseLong(m.group(1));
  }

  /** The body of one 200 response. */
  private static byte[] readResponse(InputStream in) throws IOException {
    String head = readHead(in);
    if (!head.startsWith("HTTP/1.1 200")) {
      throw new IOException("not 200: " + head);
    }
    return in.readNBytes((int) contentLength(head));
  }

  private static int readOrEnd(InputStream in) {
    try {
      return in.read();
    } catch (IOException e) {
      return -1;  // a reset ends the stream too
    }
  }

  private static void assertBody(byte[] want, byte[] got, String what) {
    assertEquals(want.length, got.length, what);
    assertEquals(-1, Arrays.mismatch(want, got), what);
  }

  private static final Pattern NUMBER = Pattern.compile("\"%s\"\\s*:\\s*(\\d+)");

  private static long statusNumber(Server s, String name) throws Exception {
    try (Socket c = connect(s, false)) {
      DemoClients.send(c, "GET /status.json HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      String json = new String(readResponse(c.getInputStream()), StandardCharsets.UTF_8);
      Matcher m = Pattern.compile(String.format(NUMBER.pattern(), name)).matcher(json);
      assertTrue(m.find(), name + " in " + json);
      return Long.parseLong(m.group(1));
    }
  }

  private static long accepted(Server s) throws Exception {
    return statusNumber(s, "connections_accepted");
  }

  private static long openConnections(Server s) throws Exception {
    // The status request's own connection is counted too.
    return statusNumber(s, "connections_open") - 1;
  }
}
