// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.quendo.jni.UringLoopJni;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * What only the io_uring loops have: the fall-back to epoll where the kernel refuses a ring, and
 * a ring that returns every descriptor and slot over many connections. The loop behaviours both
 * backends share run in the loop suites, once per backend.
 */
class UringLoopsTest {
  private static final boolean PORTABLE = Boolean.getBoolean("halverin.portable");
  private static final Path DISABLED = Paths.get("/proc/sys/kernel/io_uring_disabled");
  private static Path www;

  @BeforeAll
  static void files() throws IOException {
    Path dir = Files.createTempDirectory("uring-test");
    www = Files.createDirectories(dir.resolve("www"));
    Files.write(www.resolve("small.bin"), new byte[1000]);
  }

  private static Server plain(String... more) throws IOException {
    String[] base = {"--dir", www.toString(), "--port", "0", "--tls-port", "-1", "--sample-ms", "0"};
    String[] all = new String[base.length + more.length];
    System.arraycopy(base, 0, all, 0, base.length);
    System.arraycopy(more, 0, all, base.length, more.length);
    return Server.start(all);
  }

  /** One request on a new connection that the server closes; the status line. */
  private static String oneRequest(int port, InetAddress from) throws IOException {
    try (Socket s = new Socket()) {
      if (from != null) {
        s.bind(new InetSocketAddress(from, 0));
      }
      s.connect(new InetSocketAddress("127.0.0.1", port), 5000);
      s.setSoTimeout(10_000);
      OutputStream out = s.getOutputStream();
      out.write("GET /small.bin HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n".getBytes(StandardCharsets.ISO_8859_1));
      out.flush();
      InputStream in = s.getInputStream();
      ByteArrayOutputStream got = new ByteArrayOutputStream();
      byte[] buf = new byte[4096];
      for (int n; (n = in.read(buf)) > 0; ) {
        got.write(buf, 0, n);
      }
      String all = got.toString(StandardCharsets.ISO_8859_1);
      int eol = all.indexOf("\r\n");
      return eol < 0 ? all : all.substring(0, eol);
    }
  }

  private static int openDescriptors() throws IOException {
    try (var s = Files.list(Paths.get("/proc/self/fd"))) {
      return (int) s.count();
    }
  }

  @Test
  void ioTakesUringEpollOrAutoAndNothingElse() {
    for (String io : new String[] {"uring", "epoll", "auto"}) {
      assertEquals(io, Options.parse(new String[] {"--io", io}).io);
    }
    IllegalArgumentException e = org.junit.jupiter.api.Assertions.assertThrows(IllegalArgumentException.class,
        () -> Options.parse(new String[] {"--io", "poll"}));
    assertTrue(e.getMessage().contains("--io is uring, epoll or auto"), e.getMessage());
  }

  @Test
  void withoutRingsTheLoopsRunOnEpollAndSayWhyOnce() throws Exception {
    assumeFalse(PORTABLE, "the portable build has no loops");
    assumeTrue(UringLoopJni.probeNative() == 0, "this kernel makes no rings anyway");
    assumeTrue(Files.isWritable(DISABLED), "io_uring_disabled is not writable here (not root)");
    String before = Files.readString(DISABLED).trim();
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    PrintStream saved = System.err;
    Server s = null;
    try {
      Files.writeString(DISABLED, "2");
      assertTrue(UringLoopJni.probeNative() < 0, "rings still made with io_uring_disabled=2");
      System.setErr(new PrintStream(err, true, StandardCharsets.UTF_8));
      s = plain("--io", "uring", "--selectors", "2");
      System.setErr(saved);
      assertEquals("HTTP/1.1 200 OK", oneRequest(s.plainPort(), null));
    } finally {
      System.setErr(saved);
      if (s != null) {
        s.stop();
      }
      Files.writeString(DISABLED, before);
    }
    String log = err.toString(StandardCharsets.UTF_8);
    assertEquals(1, log.lines().filter(l -> l.contains("io_uring")).count(), log);
    assertTrue(log.contains("epoll"), log);
    assertEquals(0, UringLoopJni.probeNative(), "rings not back after the sysctl was restored");
  }

  @Test
  void aHundredThousandConnectionsLeaveNoDescriptorOrSlotBehind() throws Exception {
    assumeFalse(PORTABLE, "the portable build has no loops");
    assumeTrue(UringLoopJni.probeNative() == 0, "this kernel makes no rings");
    boolean sanitized = Boolean.getBoolean("halverin.sanitize");
    int total = sanitized ? 20_000 : 100_000;
    long deadline = System.currentTimeMillis() + 240_000;
    Server s = plain("--io", "uring", "--selectors", "2");
    try {
      assertEquals("HTTP/1.1 200 OK", oneRequest(s.plainPort(), null));
      int fdsBefore = openDescriptors();
      // The server closes each connection, so its side keeps the TIME_WAIT; the client's ports
      // are spread over several source addresses so that none runs out of them.
      int clients = 4;
      AtomicInteger done = new AtomicInteger();
      AtomicInteger failed = new AtomicInteger();
      Thread[] threads = new Thread[clients];
      for (int t = 0; t < clients; t++) {
        InetAddress from = InetAddress.getByName("127.0.0." + (10 + t));
        threads[t] = new Thread(() -> {
          while (System.currentTimeMillis() < deadline) {
            int n = done.getAndIncrement();
            if (n >= total) {
              return;
            }
            try {
              if (!oneRequest(s.plainPort(), from).equals("HTTP/1.1 200 OK")) {
                failed.incrementAndGet();
              }
            } catch (IOException e) {
              failed.incrementAndGet();
            }
          }
        });
        threads[t].start();
      }
      for (Thread t : threads) {
        t.join(Math.max(1, deadline - System.currentTimeMillis() + 5000));
      }
      assertTrue(done.get() >= total, "only " + done.get() + " connections in the time");
      assertTrue(failed.get() <= total / 1000, failed.get() + " failed");
      // The last closes reach the loops within a turn or two.
      long until = System.currentTimeMillis() + 10_000;
      while ((s.openConnections() > 0 || openDescriptors() > fdsBefore + 2) && System.currentTimeMillis() < until) {
        Thread.sleep(20);
      }
      assertTrue(openDescriptors() <= fdsBefore + 2, "descriptors " + fdsBefore + " before, " + openDescriptors()
          + " after");
      assertEquals(0, s.openConnections(), "connections left open");
    } finally {
      s.stop();
    }
  }
}
