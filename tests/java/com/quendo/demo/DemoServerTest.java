// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.profile.ProProfileEntry;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.concurrent.locks.LockSupport;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The demo server on both transports, seen from real clients: curl over the
 * plain and the TLS listener, raw sockets for the protocol's error paths, and
 * headless Chromium for the status page.
 */
class DemoServerTest {
  private static final int SMALL = 1024;
  // Larger than the socket buffers, so a response is sent in many pieces.
  private static final int LARGE = 700_000;

  private static Path dir;
  private static Path www;
  private static Server nativeServer;
  private static Server jdkServer;
  private static final ByteArrayOutputStream stdout = new ByteArrayOutputStream();
  private static PrintStream savedOut;
  private static final boolean PORTABLE = Boolean.getBoolean("halverin.portable");
  /** The method the parked thread waits in, as the flame graph names its frame. */
  private static final String PARKED_FRAME = "com.quendo.demo.DemoServerTest.parkedInAKnownMethod";
  private static volatile boolean unpark;
  private static Thread parked;

  private static void parkedInAKnownMethod() {
    // Untimed: a timed park that ran out would be caught awake now and then, between two parks.
    while (!unpark) {
      LockSupport.park();
    }
  }

  @BeforeAll
  static void start() throws IOException {
    dir = Files.createTempDirectory("demo-test");
    www = Files.createDirectories(dir.resolve("www"));
    Random r = new Random(42);
    write(www.resolve("small.bin"), SMALL, r);
    write(www.resolve("large.bin"), LARGE, r);
    Files.createDirectories(www.resolve("sub dir"));
    Files.writeString(www.resolve("sub dir/page.html"), "<p>nested</p>\n");
    Files.writeString(dir.resolve("secret.txt"), "outside the root\n");
    // Handshake lines go to standard output; keep a copy to check them.
    savedOut = System.out;
    System.setOut(new PrintStream(new TeeStream(savedOut, stdout), true));
    // Every sample from the servers' start on sees this thread.
    parked = new Thread(DemoServerTest::parkedInAKnownMethod, "parked-by-the-test");
    parked.setDaemon(true);
    parked.start();
    nativeServer = startServer("native");
    jdkServer = startServer("jdk");
  }

  private static Server startServer(String transport) throws IOException {
    return Server.start("--transport", transport, "--dir", www.toString(), "--port", "0",
        "--tls-port", "0", "--cert-dir", dir.resolve("tls").toString(), "--threads", "4",
        "--sample-ms", "20", "--stats-ms", "100", "--log-handshakes");
  }

  @AfterAll
  static void stop() {
    if (nativeServer != null) {
      nativeServer.stop();
    }
    if (jdkServer != null) {
      jdkServer.stop();
    }
    System.setOut(savedOut);
    unpark = true;
    LockSupport.unpark(parked);
  }

  private static Server server(String transport) {
    return transport.equals("native") ? nativeServer : jdkServer;
  }

  private static void write(Path p, int size, Random r) throws IOException {
    byte[] b = new byte[size];
    r.nextBytes(b);
    Files.write(p, b);
  }

  // ---- files over both listeners with curl

  @ParameterizedTest
  @ValueSource(strings = {"native", "jdk"})
  void curlFetchesFilesOverBothListenersOnOneConnectionEach(String transport) throws Exception {
    Server s = server(transport);
    for (boolean tls : new boolean[] {false, true}) {
      String base = tls ? "https://localhost:" + s.tlsPort() : "http://127.0.0.1:" + s.plainPort();
      Path small = dir.resolve(transport + tls + "-small");
      Path large = dir.resolve(transport + tls + "-large");
      Path nested = dir.resolve(transport + tls + "-nested");
      // Three URLs in one curl run share one keep-alive connection.
      List<String> cmd = new ArrayList<>(List.of("curl", "-sS", "--fail", "-m", "30",
          "-w", "%{http_code} %{num_connects}\\n"));
      if (tls) {
        cmd.addAll(List.of("--cacert", s.certificate().toString()));
      }
      cmd.addAll(List.of(base + "/small.bin", "-o", small.toString(),
          base + "/large.bin", "-o", large.toString(),
          base + "/sub%20dir/page.html", "-o", nested.toString()));
      Result res = run(cmd);
      assertEquals(0, res.code, res.err);
      assertEquals("200 1\n200 0\n200 0\n", res.out, "one connection for three requests, " + tls);
      assertEquals(-1, Files.mismatch(small, www.resolve("small.bin")));
      assertEquals(-1, Files.mismatch(large, www.resolve("large.bin")));
      assertEquals("<p>nested</p>\n", Files.readString(nested));
    }
  }

  @ParameterizedTest
  @ValueSource(strings = {"native", "jdk"})
  void tlsNegotiatesHttp11AndLogsTheHandshake(String transport) throws Exception {
    Server s = server(transport);
    Result res = run(List.of("curl", "-sS", "-v", "--fail", "-m", "20", "--cacert",
        s.certificate().toString(), "-o", "/dev/null", "https://localhost:" + s.tlsPort() + "/"));
    assertEquals(0, res.code, res.err);
    assertTrue(res.err.contains("ALPN: server accepted http/1.1")
        || res.err.contains("ALPN, server accepted to use http/1.1"), res.err);
    // The native line carries the cipher's key bits, the JDK's does not.
    String cipher = transport.equals("native") ? "\\S+ \\(\\d+ bits\\)" : "\\S+";
    String log = stdout.toString(StandardCharsets.UTF_8);
    assertTrue(log.matches("(?s).*tls handshake: TLSv1\\.[23] " + cipher + " alpn=http/1\\.1\n.*"), log);
  }

  @ParameterizedTest
  @ValueSource(strings = {"native", "jdk"})
  void tlsRepliesCarryHstsAndPlainOnesDoNot(String transport) throws Exception {
    Server s = server(transport);
    Result tls = run(List.of("curl", "-sS", "-D", "-", "--fail", "-m", "20", "--cacert",
        s.certificate().toString(), "-o", "/dev/null", "https://localhost:" + s.tlsPort() + "/"));
    assertEquals(0, tls.code, tls.err);
    assertTrue(tls.out.contains("Strict-Transport-Security: max-age=31536000\r\n"), tls.out);
    Result plain = run(List.of("curl", "-sS", "-D", "-", "--fail", "-m", "20", "-o", "/dev/null",
        "http://127.0.0.1:" + s.plainPort() + "/"));
    assertEquals(0, plain.code, plain.err);
    assertFalse(plain.out.contains("Strict-Transport-Security"), plain.out);
  }

  @ParameterizedTest
  @ValueSource(strings = {"native", "jdk"})
  void tlsOffersOnlyAeadSuitesAndNothingBelowTls12(String transport) throws Exception {
    Server s = server(transport);
    String url = "https://localhost:" + s.tlsPort() + "/";
    String ca = s.certificate().toString();
    Result gcm = run(List.of("curl", "-sS", "-v", "-m", "20", "--cacert", ca, "-o", "/dev/null", "--tls-max", "1.2",
        "--ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256", url));
    assertEquals(0, gcm.code, gcm.err);
    Result cbc = run(List.of("curl", "-sS", "-m", "20", "--cacert", ca, "-o", "/dev/null", "--tls-max", "1.2",
        "--ciphers", "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:AES128-SHA:ECDHE-RSA-AES128-SHA256", url));
    assertNotEquals(0, cbc.code, "a CBC suite was accepted");
    Result old = run(List.of("curl", "-sS", "-m", "20", "--cacert", ca, "-o", "/dev/null", "--tls-max", "1.1",
        "--tlsv1.0", url));
    assertNotEquals(0, old.code, "TLS 1.1 was accepted");
  }

  @Test
  void aSmallFileServedFromMemoryIsReadAnewOnceItChanges() throws Exception {
    Path f = www.resolve("changing.txt");
    Files.writeString(f, "first version\n");
    String url = "http://127.0.0.1:" + nativeServer.plainPort() + "/changing.txt";
    assertEquals("first version\n", run(List.of("curl", "-sS", "-m", "10", url)).out);
    // Same size, later time: only the status check can tell.
    Files.writeString(f, "other version\n");
    Files.setLastModifiedTime(f, java.nio.file.attribute.FileTime.fromMillis(
        System.currentTimeMillis() + 5000));
    // The server looks at the file again once its check interval has passed.
    assertEquals("other version\n", runUntil(List.of("curl", "-sS", "-m", "10", url), "other version\n"));
    Files.delete(f);
    assertEquals("404", runUntil(List.of("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "10", url),
        "404"));
  }

  /** Runs {@code cmd} until its output is {@code wanted} (at most 20 s); the last output. */
  private static String runUntil(List<String> cmd, String wanted) throws Exception {
    String out = run(cmd).out;
    for (long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(20); !out.equals(wanted) && System.nanoTime() < end; ) {
      Thread.sleep(50);
      out = run(cmd).out;
    }
    return out;
  }

  /** Fetches {@code path} until its body matches {@code pattern} (at most 20 s); true when it did. */
  private static boolean statusUntil(String base, String path, Pattern pattern) throws Exception {
    for (long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(20); System.nanoTime() < end; ) {
      if (pattern.matcher(run(List.of("curl", "-sS", "-m", "20", base + path)).out).find()) return true;
      Thread.sleep(50);
    }
    return false;
  }

  // ---- protocol paths on a raw connection

  @ParameterizedTest(name = "{0}")
  @CsvSource(delimiter = '|', value = {
    "malformed request line | GARBAGE\\r\\n\\r\\n | 400 | true",
    "unknown version | GET / HTTP/2.0\\r\\nHost: a\\r\\n\\r\\n | 400 | true",
    "HTTP/1.1 without Host | GET / HTTP/1.1\\r\\n\\r\\n | 400 | true",
    "space before colon | GET / HTTP/1.1\\r\\nHost : a\\r\\n\\r\\n | 400 | true",
    "broken escape | GET /%zz HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n | 400 | true",
    "relative target | GET small.bin HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n | 400 | true",
    "missing file | GET /nothing HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n | 404 | false",
    "escape out of the root | GET /%2e%2e/secret.txt HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n | 404 | false",
    "dot segments | GET /../secret.txt HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n | 404 | false",
    "method not served | DELETE /small.bin HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n | 405 | false",
    "POST with a body | POST / HTTP/1.1\\r\\nHost: a\\r\\nContent-Length: 3\\r\\n\\r\\nabc | 405 | true",
    "Connection: close | GET /small.bin HTTP/1.1\\r\\nHost: a\\r\\nConnection: close\\r\\n\\r\\n | 200 | true",
    "HTTP/1.0 | GET /small.bin HTTP/1.0\\r\\n\\r\\n | 200 | true",
    "HTTP/1.0 keep-alive | GET /small.bin HTTP/1.0\\r\\nConnection: keep-alive\\r\\n\\r\\n | 200 | false",
  })
  void answersAndClosesAsTheRequestAsks(String name, String request, int status, boolean closes)
      throws IOException {
    for (String transport : new String[] {"native", "jdk"}) {
      try (Socket sock = connect(server(transport).plainPort())) {
        DemoClients.send(sock, request.replace("\\r\\n", "\r\n"));
        Response r = readResponse(sock.getInputStream(), false);
        assertEquals(status, r.status, transport + " " + name);
        if (status == 405) {
          assertTrue(r.head.contains("\r\nAllow: GET, HEAD\r\n"), r.head);
        }
        assertEquals(closes, r.head.contains("\r\nConnection: close\r\n"), transport + " " + r.head);
        if (closes) {
          assertEquals(-1, sock.getInputStream().read(), transport + " " + name + ": still open");
        } else {
          // The connection was parked and still answers.
          DemoClients.send(sock, "HEAD /small.bin HTTP/1.1\r\nHost: a\r\n\r\n");
          Response again = readResponse(sock.getInputStream(), true);
          assertEquals(200, again.status, transport + " " + name);
          assertTrue(again.head.contains("Content-Length: " + SMALL + "\r\n"), again.head);
        }
      }
    }
  }

  @Test
  void answersPipelinedRequestsInOrderAndAHeadLongerThanTheLimitWith400() throws Exception {
    for (String transport : new String[] {"native", "jdk"}) {
      // Over TLS the three requests travel in one record, so the later ones wait
      // decrypted inside the TLS layer, where socket readiness does not show them.
      for (boolean tls : new boolean[] {false, true}) {
        Server s = server(transport);
        try (Socket sock = tls ? connectTls(s) : connect(s.plainPort())) {
          DemoClients.send(sock, "GET /small.bin HTTP/1.1\r\nHost: a\r\n\r\nHEAD /nothing HTTP/1.1\r\nHost: a\r\n\r\n"
              + "GET /sub%20dir/page.html HTTP/1.1\r\nHost: a\r\n\r\n");
          InputStream in = sock.getInputStream();
          Response first = readResponse(in, false);
          assertEquals(200, first.status, transport + tls);
          assertArrayEquals(Files.readAllBytes(www.resolve("small.bin")), first.body, transport);
          assertEquals(404, readResponse(in, true).status, transport + tls);
          Response third = readResponse(in, false);
          assertEquals("<p>nested</p>\n", new String(third.body, StandardCharsets.UTF_8));
        }
      }
      try (Socket sock = connect(server(transport).plainPort())) {
        char[] filler = new char[HttpRequest.MAX_HEAD];
        Arrays.fill(filler, 'x');
        DemoClients.send(sock, "GET / HTTP/1.1\r\nHost: a\r\nX-Long: " + new String(filler) + "\r\n\r\n");
        assertEquals(400, readResponse(sock.getInputStream(), false).status, transport);
      }
    }
  }

  // ---- the native transport's parked handshakes

  @Test
  void nativeHandshakesWaitParkedSoSilentClientsHoldNoRequestThread() throws Exception {
    org.junit.jupiter.api.Assumptions.assumeFalse(Boolean.getBoolean("halverin.portable"),
        "without a select manager a handshake runs in the first read");
    // Two request threads and a minute of patience for each handshake: were a handshake to hold
    // a thread while its client says nothing, the silent clients would starve the others.
    Server s = Server.start("--transport", "native", "--dir", www.toString(), "--port", "0",
        "--tls-port", "0", "--cert-dir", dir.resolve("tls").toString(), "--threads", "2",
        "--selectors", "3", "--sample-ms", "0", "--timeout-ms", "60000");
    List<Socket> silent = new ArrayList<>();
    try {
      for (int i = 0; i < 6; i++) {
        Socket q = connect(s.tlsPort());
        DemoClients.send(q, "\u0016\u0003\u0001\u0000\u00c8\u0001");  // the start of a hello, then nothing
        silent.add(q);
      }
      // Clients on every selecting thread, over TLS and plain, one connection each.
      for (int i = 0; i < 9; i++) {
        try (Socket sock = i % 3 == 2 ? connect(s.plainPort()) : connectTls(s)) {
          DemoClients.send(sock, "GET /small.bin HTTP/1.1\r\nHost: a\r\n\r\n");
          Response r = readResponse(sock.getInputStream(), false);
          assertEquals(200, r.status, "client " + i);
          assertArrayEquals(Files.readAllBytes(www.resolve("small.bin")), r.body, "client " + i);
        }
      }
    } finally {
      for (Socket q : silent) {
        q.close();
      }
      s.stop();
    }
  }

  @Test
  void nativeHandshakeThatDripsIsGivenUpAfterTheTimeout() throws Exception {
    Server s = Server.start("--transport", "native", "--dir", www.toString(), "--port", "-1",
        "--tls-port", "0", "--cert-dir", dir.resolve("tls").toString(), "--threads", "2",
        "--sample-ms", "0", "--timeout-ms", "1000");
    try (Socket drip = connect(s.tlsPort())) {
      // A byte of a hello every 200 ms: always sooner than the timeout, never a whole hello.
      byte[] hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, (byte) 0xfc, 0x03, 0x03};
      boolean ended = false;
      long start = System.currentTimeMillis();
      for (int i = 0; !ended && i < 60; i++) {
        try {
          drip.getOutputStream().write(hello[i % hello.length]);
          drip.setSoTimeout(200);
          ended = drip.getInputStream().read() == -1;
        } catch (java.net.SocketTimeoutException e) {
          // still open
        } catch (IOException e) {
          ended = true;  // reset by the server's close
        }
      }
      assertTrue(ended, "the server still waits after " + (System.currentTimeMillis() - start) + " ms");
    } finally {
      s.stop();
    }
  }

  // ---- the status page in a real browser

  /** The charts of the page; those of the machine have no source without /proc. */
  private static final List<String> CHARTS = List.of("app0", "app1", "cpu", "context_switches", "memory", "tcp");
  private static final List<String> MACHINE_CHARTS = List.of("cpu", "context_switches", "memory", "tcp");

  private static List<String> chromium(Path profile, String... args) {
    List<String> cmd = new ArrayList<>(List.of("chromium", "--headless", "--disable-gpu",
        "--no-first-run", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--user-data-dir=" + profile, "--ignore-certificate-errors",
        "--virtual-time-budget=10000", "--window-size=1300,2600"));
    if ("root".equals(System.getProperty("user.name"))) {
      cmd.add("--no-sandbox");
    }
    cmd.addAll(List.of(args));
    return cmd;
  }

  @Test
  void statusPageRendersInHeadlessChromium() throws Exception {
    // The charts need a few points, the rates two of them.
    assertTrue(statusUntil("http://127.0.0.1:" + nativeServer.plainPort(), "/status.json",
        Pattern.compile("\"t\":\\[\\d+(,\\d+){3,}")), "the status history has four points");
    String url = "https://127.0.0.1:" + nativeServer.tlsPort() + "/status?mode=wall&idle=1&search=parkedInAKnown";
    Result res = run(chromium(Files.createDirectories(dir.resolve("chromium")), "--dump-dom", url));
    assertEquals(0, res.code, res.err);
    String dom = res.out;
    assertTrue(dom.contains("<h1>halverin demo server</h1>"), dom);
    // Filled in by the page's script from /status.json, fetched by the browser.
    assertTrue(dom.contains("requests served over the native transport"), dom);
    assertTrue(dom.contains("Top sampled stacks"), dom);
    for (String chart : CHARTS) {
      Matcher m = Pattern.compile("id=\"chart-" + chart + "\"([^>]*)>").matcher(dom);
      assertTrue(m.find(), chart + " is not on the page");
      String attrs = m.group(1);
      Matcher points = Pattern.compile("data-points=\"(\\d+)\"").matcher(attrs);
      assertTrue(points.find(), chart + " was not drawn: " + attrs);
      if (PORTABLE && MACHINE_CHARTS.contains(chart)) {
        assertTrue(attrs.contains("data-unavailable=\"1\""), chart + ": " + attrs);
      } else {
        assertTrue(Integer.parseInt(points.group(1)) >= 2, chart + ": " + attrs);
        assertTrue(!attrs.contains("data-unavailable"), chart + ": " + attrs);
      }
    }
    // The wall-clock flame graph, drawn with the idle threads, holds the parked thread's frame.
    Matcher frames = Pattern.compile("id=\"flame\" data-frames=\"(\\d+)\"").matcher(dom);
    assertTrue(frames.find() && Integer.parseInt(frames.group(1)) > 10, dom);
    Matcher parkedFrame = Pattern.compile("<g class=\"f\" data-n=\"" + Pattern.quote(PARKED_FRAME)
        + "\"[^>]*><title>[^<]*\\(\\d+ samples?, [0-9.]+%\\)</title><rect [^>]*fill=\"#e040e0\"").matcher(dom);
    assertTrue(parkedFrame.find(), "the parked thread's frame, marked by the search: " + dom);
    assertTrue(Pattern.compile("class=\"matched\"[^>]*>Matched: [0-9.]+%<").matcher(dom).find(), dom);
    assertTrue(Pattern.compile("id=\"heap\" data-bars=\"[1-9]").matcher(dom).find(), dom);

    // The picture, for a person to look at (it lands in the test's working directory).
    Path png = Paths.get("status-page.png").toAbsolutePath();
    Files.deleteIfExists(png);
    Result shot = run(chromium(Files.createDirectories(dir.resolve("chromium-shot")),
        "--screenshot=" + png, url));
    assertEquals(0, shot.code, shot.err);
    assertTrue(Files.size(png) > 20_000, "screenshot of " + Files.size(png) + " bytes");
  }

  @Test
  void flameGraphFormsAgreeWithTheProfileCache() throws Exception {
    Server s = jdkServer;
    String base = "http://127.0.0.1:" + s.plainPort();
    assertEquals(200, post(base + "/profile/stop").status);
    try {
      // Sampling has stopped: the cache holds still while its forms are fetched.
      Map<List<String>, Long> fromCache = new HashMap<>();
      for (ProProfileEntry e : s.status().profile().display()) {
        List<String> frames = new ArrayList<>();
        for (ProProfileEntry.Frame f : e.getStack()) {
          frames.add(0, f.getClassName() + "." + f.getMethodName());
        }
        if (!frames.isEmpty()) {
          fromCache.merge(frames, e.getCount(), Long::sum);
        }
      }
      Result collapsed = run(List.of("curl", "-sS", "--fail", "-m", "20", base + "/profile.collapsed?mode=wall"));
      assertEquals(0, collapsed.code, collapsed.err);
      Map<List<String>, Long> parsed = parseFolded(collapsed.out);
      assertEquals(fromCache, parsed);
      assertTrue(parsed.keySet().stream().anyMatch(f -> f.get(f.size() - 1).equals("jdk.internal.misc.Unsafe.park")
          && f.contains(PARKED_FRAME)), collapsed.out);
      long total = parsed.values().stream().mapToLong(Long::longValue).sum();

      // Without the idle threads: the parked one is gone, the accepting threads stay.
      String busy = run(List.of("curl", "-sS", "-m", "20", base + "/profile.collapsed?mode=wall&idle=0")).out;
      Map<List<String>, Long> busyStacks = parseFolded(busy);
      assertTrue(!busyStacks.isEmpty(), busy);
      busyStacks.forEach((frames, count) -> assertTrue(count <= parsed.getOrDefault(frames, 0L), busy));
      assertTrue(!busy.contains(PARKED_FRAME) && !busy.contains("Unsafe.park "), busy);

      // The SVG is well-formed XML whose frames are the stacks' merged tree.
      Result svg = run(List.of("curl", "-sS", "--fail", "-m", "20", base + "/profile.svg?mode=wall"));
      assertEquals(0, svg.code, svg.err);
      org.w3c.dom.Document doc = javax.xml.parsers.DocumentBuilderFactory.newInstance().newDocumentBuilder()
          .parse(new java.io.ByteArrayInputStream(svg.out.getBytes(StandardCharsets.UTF_8)));
      assertEquals(String.valueOf(total), doc.getDocumentElement().getAttribute("data-total"));
      org.w3c.dom.NodeList groups = doc.getElementsByTagName("g");
      Map<String, Long> widths = new HashMap<>();
      for (int i = 0; i < groups.getLength(); i++) {
        org.w3c.dom.Element g = (org.w3c.dom.Element) groups.item(i);
        if (g.getAttribute("data-d").equals("1")) {
          widths.merge(g.getAttribute("data-n"), Long.parseLong(g.getAttribute("data-c")), Long::sum);
        }
      }
      Map<String, Long> roots = new HashMap<>();
      parsed.forEach((frames, count) -> roots.merge(frames.get(0), count, Long::sum));
      assertEquals(roots, widths, "the outermost frames");

      String json = run(List.of("curl", "-sS", "-m", "20", base + "/profile.json?mode=wall")).out;
      assertTrue(json.startsWith("{\"sampler\":{\"available\":true,\"running\":false,"), json);
      assertTrue(json.contains("\"frames\":[\"java.lang.Thread.run\","), json);
    } finally {
      assertEquals(200, post(base + "/profile/start?interval_ms=20").status);
    }
  }

  private static Map<List<String>, Long> parseFolded(String text) {
    Map<List<String>, Long> out = new HashMap<>();
    for (String line : text.split("\n")) {
      if (line.isEmpty()) {
        continue;
      }
      int sp = line.lastIndexOf(' ');
      out.merge(List.of(line.substring(0, sp).split(";")), Long.parseLong(line.substring(sp + 1)), Long::sum);
    }
    return out;
  }

  @Test
  void profilerControlsAnswerAsThePageExpects() throws Exception {
    String base = "http://127.0.0.1:" + jdkServer.plainPort();
    String token = controlToken(base);
    // path, method, status, what the answer holds; TOKEN stands for the page's token
    String[][] cases = {
      {"/profile/stop", "POST", "403", "token"},
      {"/profile/start?interval_ms=15&token=0123", "POST", "403", "token"},
      {"/heap/dump", "POST", "403", "token"},
      {"/profile/start?interval_ms=0&token=TOKEN", "POST", "400", "interval_ms is from 1 to 60000"},
      {"/profile/start?interval_ms=x&token=TOKEN", "POST", "400", "interval_ms is from 1 to 60000"},
      {"/profile/start", "GET", "405", "Method Not Allowed"},
      {"/heap/dump", "GET", "405", "Method Not Allowed"},
      {"/profile.json", "POST", "405", "Method Not Allowed"},
      {"/profile/stop?token=TOKEN", "POST", "200", "\"running\":false"},
      {"/profile/reset?token=TOKEN", "POST", "200", "\"samples\":0,"},
      {"/profile.collapsed", "GET", "200", ""},
      {"/profile/start?interval_ms=15&token=TOKEN", "POST", "200", "\"running\":true,\"interval_ms\":15,"},
      {"/profile/start?interval_ms=20&token=TOKEN", "POST", "200", "\"interval_ms\":20,"},
    };
    for (String[] c : cases) {
      Result r = run(List.of("curl", "-sS", "-m", "20", "-X", c[1], "-w", "\n%{http_code}",
          base + c[0].replace("TOKEN", token)));
      String body = r.out.substring(0, r.out.lastIndexOf('\n'));
      assertEquals(c[2], r.out.substring(r.out.lastIndexOf('\n') + 1), c[1] + " " + c[0] + ": " + body);
      assertTrue(body.contains(c[3]), c[1] + " " + c[0] + ": " + body);
    }
    // The profiler started again above: wait until it has taken samples.
    assertTrue(statusUntil(base, "/profile.json", Pattern.compile("\"samples\":[1-9]")), "no samples were taken");
    String status = run(List.of("curl", "-sS", "-m", "20", base + "/profile.json")).out;
    Matcher m = Pattern.compile("\"samples\":(\\d+),\"samples_per_second\":([0-9.]+),"
        + "\"cost_us_per_sample\":([0-9.]+),").matcher(status);
    assertTrue(m.find(), status);
    assertTrue(Long.parseLong(m.group(1)) > 0 && Double.parseDouble(m.group(3)) > 0, status);
  }

  /** Lives on the heap between two dumps: a class the test knows the size of. */
  private static final class HeapGrowth {
    final byte[] payload = new byte[1000];
  }

  @Test
  void heapDumpsShowWhichClassesGrew() throws Exception {
    String base = "http://127.0.0.1:" + nativeServer.plainPort();
    assertEquals(200, post(base + "/heap/dump").status);
    List<HeapGrowth> held = new ArrayList<>();
    for (int i = 0; i < 3000; i++) {
      held.add(new HeapGrowth());
    }
    Response second = post(base + "/heap/dump");
    assertEquals(200, second.status);
    String json = new String(second.body, StandardCharsets.UTF_8);
    Matcher m = Pattern.compile("\\{\"class\":\"com\\.quendo\\.demo\\.DemoServerTest\\$HeapGrowth\","
        + "\"instances\":(\\d+),\"bytes\":\\d+,\"bytes_held\":(\\d+),\"delta_instances\":(-?\\d+),"
        + "\"delta_bytes\":(-?\\d+)\\}").matcher(json);
    assertTrue(m.find(), json);
    assertEquals(3000, Long.parseLong(m.group(1)));
    assertTrue(Long.parseLong(m.group(2)) >= 3000L * 1000, json);
    assertEquals(3000, Long.parseLong(m.group(3)), "a class new since the dump before grew from nothing");
    assertTrue(Long.parseLong(m.group(4)) >= 3000L * 1000, json);
    assertTrue(json.startsWith("{\"available\":true,\"taken_at\":"), json);
    assertEquals(3000, held.size());
  }

  /** A POST without a body on a fresh connection. */
  // The control token the status page at `base` carries, as a browser reads it.
  private static String controlToken(String base) throws Exception {
    String page = run(List.of("curl", "-sS", "--fail", "-m", "20", base + "/status")).out;
    java.util.regex.Matcher m = java.util.regex.Pattern.compile("name=\"status-token\" content=\"([0-9a-f]+)\"")
        .matcher(page);
    assertTrue(m.find(), "the page carries its control token");
    return m.group(1);
  }

  // A control request with the page's token, as the page sends it.
  private static Response post(String url) throws Exception {
    java.net.URI plain = java.net.URI.create(url);
    String token = controlToken("http://" + plain.getHost() + ":" + plain.getPort());
    java.net.URI u = java.net.URI.create(url + (url.contains("?") ? "&" : "?") + "token=" + token);
    try (Socket sock = connect(u.getPort())) {
      DemoClients.send(sock, "POST " + u.getRawPath() + (u.getRawQuery() != null ? "?" + u.getRawQuery() : "")
          + " HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return readResponse(sock.getInputStream(), false);
    }
  }

  @Test
  void statusJsonCarriesTheLibrarySections() throws Exception {
    Result res = run(List.of("curl", "-sS", "--fail", "-m", "20",
        "http://127.0.0.1:" + nativeServer.plainPort() + "/status.json"));
    assertEquals(0, res.code, res.err);
    String json = res.out;
    assertTrue(json.startsWith("{\"server\":{\"transport\":\"native\""), json);
    // The sampler has been running since the start; the native loops (or, in the portable
    // build, the accepting threads) are in it.
    assertTrue(json.contains(PORTABLE ? "com.quendo.jni.JniSocketImpl.nativeAccept()"
        : "uring".equals(System.getProperty("halverin.io")) ? "com.quendo.jni.UringLoopJni.waitNative()"
        : "com.quendo.jni.SelectManagerJni.selectNative()"), json);
    assertTrue(json.contains("\"heap\":[{\"class\":"), json);
    // Without /proc (the portable build) the statistics sections are reported as absent.
    boolean proc = !Boolean.getBoolean("halverin.portable");
    for (String key : new String[] {"\"load_average\":", "\"cpu\":", "\"tcp\":", "\"tcp6\":",
        "\"memory\":"}) {
      boolean absent = json.contains(key + "null");
      if (key.startsWith("\"load")) {
        assertTrue(!absent, key + " in " + json);
      } else {
        assertEquals(!proc, absent, key + " in " + json);
      }
    }
    if (proc) {
      // This server's own listeners are among the sockets counted.
      assertTrue(json.matches("(?s).*\"tcp\":\\{[^}]*\"LISTEN\":[1-9].*"), json);
      assertTrue(json.matches("(?s).*\"memory\":\\{\"virtual\":[1-9][0-9]*,\"resident\":[1-9].*"), json);
    }
  }

  // ---- everything at once under the JNI checks

  /**
   * Plain and TLS keep-alive traffic, the profiler sampling every 20 ms and the
   * status page (a heap dump and the sampled stacks) fetched over and over, for
   * a few seconds. This JVM runs with -Xcheck:jni, and the harness fails the
   * class on any warning those checks print.
   */
  @Test
  void trafficSamplingAndStatusPagesTogether() throws Exception {
    long until = System.nanoTime() + TimeUnit.SECONDS.toNanos(3);
    String[][] loops = {{"plain", "/small.bin"}, {"tls", "/large.bin"}, {"plain", "/status.json"},
        {"tls", "/status"}};
    java.util.concurrent.ExecutorService pool = java.util.concurrent.Executors.newFixedThreadPool(loops.length);
    try {
      List<java.util.concurrent.Future<Integer>> done = new ArrayList<>();
      for (String[] l : loops) {
        done.add(pool.submit(() -> fetchUntil(l[0].equals("tls"), l[1], until)));
      }
      for (int i = 0; i < loops.length; i++) {
        assertTrue(done.get(i).get(60, TimeUnit.SECONDS) > 0, String.join(" ", loops[i]));
      }
    } finally {
      pool.shutdownNow();
    }
  }

  /** GETs one path on one keep-alive connection of the native server until the deadline. */
  private static int fetchUntil(boolean tls, String path, long until) throws Exception {
    int n = 0;
    try (Socket sock = tls ? connectTls(nativeServer) : connect(nativeServer.plainPort())) {
      InputStream in = sock.getInputStream();
      while (n < 100_000 && System.nanoTime() < until) {
        DemoClients.send(sock, "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
        assertEquals(200, readResponse(in, false).status, path);
        n++;
      }
    }
    return n;
  }

  // ---- helpers

  private static Socket connect(int port) throws IOException {
    Socket s = new Socket();
    s.connect(new InetSocketAddress("127.0.0.1", port), 5000);
    s.setSoTimeout(10_000);
    return s;
  }

  /** A TLS connection that trusts the server's own certificate. */
  private static Socket connectTls(Server s) throws Exception {
    javax.net.ssl.SSLContext ctx = DemoClients.trusting(s);
    Socket plain = connect(s.tlsPort());
    javax.net.ssl.SSLSocket sock = (javax.net.ssl.SSLSocket) ctx.getSocketFactory()
        .createSocket(plain, "localhost", s.tlsPort(), true);
    sock.startHandshake();
    return sock;
  }

  private static final class Response {
    int status;
    String head;
    byte[] body;
  }

  /** Reads one response; its body by Content-Length unless it answers a HEAD. */
  private static Response readResponse(InputStream in, boolean headOnly) throws IOException {
    ByteArrayOutputStream head = new ByteArrayOutputStream();
    while (true) {
      int c = in.read();
      assertTrue(c >= 0, "connection closed inside a response head: " + head);
      head.write(c);
      byte[] h = head.toByteArray();
      int n = h.length;
      if (n >= 4 && h[n - 4] == '\r' && h[n - 3] == '\n' && h[n - 2] == '\r' && h[n - 1] == '\n') {
        break;
      }
    }
    Response r = new Response();
    r.head = head.toString(StandardCharsets.ISO_8859_1);
    r.status = Integer.parseInt(r.head.substring(9, 12));
    int at = r.head.indexOf("Content-Length: ");
    assertTrue(at > 0, r.head);
    int length = Integer.parseInt(r.head.substring(at + 16, r.head.indexOf('\r', at)));
    r.body = headOnly ? new byte[0] : in.readNBytes(length);
    assertEquals(headOnly ? 0 : length, r.body.length);
    return r;
  }

  private static void assertArrayEquals(byte[] want, byte[] got, String what) {
    assertNotNull(got);
    assertEquals(-1, Arrays.mismatch(want, got), what);
  }

  private static final class Result {
    int code;
    String out;
    String err;
  }

  /** Runs a client program with a bounded wait, outside the sanitizer preload of this JVM. */
  private static Result run(List<String> cmd) throws Exception {
    ProcessBuilder pb = new ProcessBuilder(cmd);
    pb.environment().remove("LD_PRELOAD");
    pb.environment().remove("ASAN_OPTIONS");
    Path out = Files.createTempFile(dir, "out", ".txt");
    Path err = Files.createTempFile(dir, "err", ".txt");
    pb.redirectOutput(out.toFile());
    pb.redirectError(err.toFile());
    Process p = pb.start();
    Result r = new Result();
    if (!p.waitFor(60, TimeUnit.SECONDS)) {
      p.destroyForcibly();
      p.waitFor(10, TimeUnit.SECONDS);
      r.code = -1;
    } else {
      r.code = p.exitValue();
    }
    r.out = Files.readString(out, StandardCharsets.UTF_8);
    r.err = Files.readString(err, StandardCharsets.UTF_8);
    return r;
  }

  /** Writes to two streams. */
  private static final class TeeStream extends OutputStream {
    private final OutputStream a;
    private final OutputStream b;

    TeeStream(OutputStream a, OutputStream b) {
      this.a = a;
      this.b = b;
    }

    @Override
    public synchronized void write(int c) throws IOException {
      a.write(c);
      b.write(c);
    }

    @Override
    public synchronized void write(byte[] buf, int off, int len) throws IOException {
      a.write(buf, off, len);
      b.write(buf, off, len);
    }
  }
}
