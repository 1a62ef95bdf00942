// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.quendo.jni.JniFileStream;
import com.quendo.jni.JniServerSocketImpl;
import com.quendo.jni.JniSocketImpl;
import com.quendo.testing.NativeConn;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.RandomAccessFile;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.Random;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * Plain files sent by the loop itself with the sendfile that never waits: a loop of one thread
 * must keep serving its other connections while one file goes out, whatever the reader's pace or
 * the file's fate, and the transfer's offsets must hold at the edges of a file.
 */
class LoopSendfileTest {
  private static final boolean PORTABLE = Boolean.getBoolean("halverin.portable");
  private static final int SMALL = 1000;
  /** Far beyond what the socket buffers of both ends hold. */
  private static final long LARGE = 64L << 20;

  private static Path dir;
  private static Path www;
  private static Server oneLoop;

  @BeforeAll
  static void start() throws IOException {
    dir = Files.createTempDirectory("loop-sendfile");
    www = Files.createDirectories(dir.resolve("www"));
    byte[] small = new byte[SMALL];
    new Random(3).nextBytes(small);
    Files.write(www.resolve("small.bin"), small);
    Files.write(www.resolve("empty.bin"), new byte[0]);
    if (PORTABLE) {
      // Without a select manager the native transport has no loops; the native's cases still run.
      return;
    }
    oneLoop = Server.start("--dir", www.toString(), "--port", "0", "--tls-port", "-1", "--selectors", "1", "--sample-ms", "0",
        "--timeout-ms", "60000");
  }

  @AfterAll
  static void stop() throws IOException {
    if (oneLoop != null) {
      oneLoop.stop();
    }
    try (var walk = Files.walk(dir)) {
      for (Path p : walk.sorted(java.util.Comparator.reverseOrder()).toList()) {
        Files.deleteIfExists(p);
      }
    }
  }

  /** A sparse file of `length` bytes with a few marks written into it: zeros elsewhere. */
  private static Path sparse(String name, long length, long... marks) throws IOException {
    Path p = www.resolve(name);
    try (RandomAccessFile f = new RandomAccessFile(p.toFile(), "rw")) {
      f.setLength(length);
      for (long at : marks) {
        f.seek(at);
        byte[] mark = String.format("%-16s", "mark@" + at).getBytes(StandardCharsets.US_ASCII);
        f.write(mark, 0, (int) Math.min(mark.length, length - at));
      }
    }
    return p;
  }

  private static Socket connect() throws IOException {
    Socket s = new Socket();
    s.connect(new InetSocketAddress("127.0.0.1", oneLoop.plainPort()), 5000);
    s.setSoTimeout(30_000);
    return s;
  }

  private static String readHead(InputStream in) throws IOException {
    ByteArrayOutputStream b = new ByteArrayOutputStream();
    int matched = 0;
    while (matched < 4) {
      int c = in.read();
      if (c < 0) {
        throw new IOException("the connection ended in a head: " + b);
      }
      b.write(c);
      matched = c == "\r\n\r\n".charAt(matched) ? matched + 1 : c == '\r' ? 1 : 0;
    }
    return b.toString(StandardCharsets.ISO_8859_1);
  }

  private static long contentLength(String head) {
    for (String line : head.split("\r\n")) {
      if (line.toLowerCase().startsWith("content-length:")) {
        return Long.parseLong(line.substring(15).trim());
      }
    }
    throw new AssertionError("no Content-Length in " + head);
  }

  /** One answer's body to a GET sent on `s`. */
  private static byte[] get(Socket s, String path) throws IOException {
    DemoClients.send(s, "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    InputStream in = s.getInputStream();
    String head = readHead(in);
    assertTrue(head.startsWith("HTTP/1.1 200"), head);
    return in.readNBytes((int) contentLength(head));
  }

  /** The loop serves other clients while `busy` is set: each gets its small file in time. */
  private static void othersAreServed(AtomicBoolean busy, int atLeast) throws IOException {
    byte[] small = Files.readAllBytes(www.resolve("small.bin"));
    int served = 0;
    for (int i = 0; i < 200 && (busy.get() || served < atLeast); i++) {
      try (Socket other = connect()) {
        other.setSoTimeout(5000);
        assertArrayEquals(small, get(other, "/small.bin"), "client " + i);
        served++;
      }
    }
    assertTrue(served >= atLeast, "served " + served);
  }

  private static String sha256(Path p) throws Exception {
    MessageDigest md = MessageDigest.getInstance("SHA-256");
    byte[] buf = new byte[1 << 20];
    try (InputStream in = Files.newInputStream(p)) {
      for (int n; (n = in.read(buf)) > 0; ) {
        md.update(buf, 0, n);
      }
    }
    return HexFormat.of().formatHex(md.digest());
  }

  /** Descriptors of this process open on `p`: the server runs in it. */
  private static int openOn(Path p) {
    File[] fds = new File("/proc/self/fd").listFiles();
    int n = 0;
    for (File f : fds == null ? new File[0] : fds) {
      try {
        String target = Files.readSymbolicLink(f.toPath()).toString();
        if (target.startsWith(p.toString())) {
          n++;
        }
      } catch (IOException gone) {
        // closed meanwhile, or the listing's own
      }
    }
    return n;
  }

  // ---- through the server

  @Test
  @Timeout(value = 120, unit = TimeUnit.SECONDS)
  void aSlowReaderAndAFastOneOfLargeFilesLeaveTheLoopToItsOtherClients() throws Exception {
    assumeFalse(PORTABLE, "without a select manager the native transport has no loops");
    Path large = sparse("large.bin", LARGE, 0, LARGE / 2, LARGE - 16);
    String want = sha256(large);
    ExecutorService readers = Executors.newFixedThreadPool(2);
    AtomicBoolean busy = new AtomicBoolean(true);
    try (Socket slow = connect(); Socket fast = connect()) {
      // The slow one reads a little now and then: its answer waits for room most of the time.
      Future<Long> slowRead = readers.submit(() -> {
        DemoClients.send(slow, "GET /large.bin HTTP/1.1\r\nHost: a\r\n\r\n");
        InputStream in = slow.getInputStream();
        long left = contentLength(readHead(in));
        byte[] buf = new byte[4096];
        for (int i = 0; i < 200 && left > 0; i++) {
          left -= Math.max(0, in.read(buf, 0, (int) Math.min(buf.length, left)));
          Thread.sleep(5);
        }
        return left;
      });
      // The fast one takes its copies as quickly as it can: without a share per turn the loop
      // would stay with it.
      Future<String> fastRead = readers.submit(() -> {
        String got = null;
        for (int i = 0; i < 3; i++) {
          DemoClients.send(fast, "GET /large.bin HTTP/1.1\r\nHost: a\r\n\r\n");
          InputStream in = fast.getInputStream();
          long left = contentLength(readHead(in));
          MessageDigest md = MessageDigest.getInstance("SHA-256");
          byte[] buf = new byte[1 << 16];
          while (left > 0) {
            int n = in.read(buf, 0, (int) Math.min(buf.length, left));
            assertTrue(n > 0, "ended with " + left + " bytes to come");
            md.update(buf, 0, n);
            left -= n;
          }
          got = HexFormat.of().formatHex(md.digest());
        }
        busy.set(false);
        return got;
      });
      othersAreServed(busy, 20);
      assertEquals(want, fastRead.get(90, TimeUnit.SECONDS), "the fast reader's copies");
      assertTrue(slowRead.get(30, TimeUnit.SECONDS) > 0, "the slow reader was not meant to finish");
    } finally {
      readers.shutdownNow();
    }
    // The slow reader left mid-file: its file is closed with its connection.
    long until = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
    while (openOn(large) > 0 && System.nanoTime() < until) {
      Thread.sleep(20);
    }
    assertEquals(0, openOn(large), "descriptors left open on the file");
  }

  @Test
  @Timeout(value = 60, unit = TimeUnit.SECONDS)
  void aFileTruncatedWhileItIsSentEndsItsConnectionAndNothingElse() throws Exception {
    assumeFalse(PORTABLE, "without a select manager the native transport has no loops");
    Path p = sparse("shrinking.bin", LARGE, 0, LARGE - 16);
    long got = 0;
    try (Socket s = connect()) {
      s.setReceiveBufferSize(64 << 10);
      DemoClients.send(s, "GET /shrinking.bin HTTP/1.1\r\nHost: a\r\n\r\n");
      InputStream in = s.getInputStream();
      assertEquals(LARGE, contentLength(readHead(in)));
      got += in.readNBytes(1 << 16).length;
      try (RandomAccessFile f = new RandomAccessFile(p.toFile(), "rw")) {
        f.setLength(1 << 20);
      }
      byte[] buf = new byte[1 << 16];
      try {
        for (int n; (n = in.read(buf)) > 0; ) {
          got += n;
        }
      } catch (SocketException reset) {
        // A close with unsent bytes may reach the client as a reset: the end all the same.
      }
    }
    assertTrue(got < LARGE, "the answer claims bytes the file no longer has: " + got);
    // The loop goes on: the same server answers at once, and holds no descriptor on the file.
    try (Socket s = connect()) {
      assertArrayEquals(Files.readAllBytes(www.resolve("small.bin")), get(s, "/small.bin"));
    }
    long until = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
    while (openOn(p) > 0 && System.nanoTime() < until) {
      Thread.sleep(20);
    }
    assertEquals(0, openOn(p), "descriptors left open on the truncated file");
  }

  @Test
  void aZeroLengthFileIsAnEmptyAnswerOnAConnectionThatGoesOn() throws Exception {
    assumeFalse(PORTABLE, "without a select manager the native transport has no loops");
    try (Socket s = connect()) {
      for (int i = 0; i < 3; i++) {
        assertEquals(0, get(s, "/empty.bin").length, "round " + i);
        assertArrayEquals(Files.readAllBytes(www.resolve("small.bin")), get(s, "/small.bin"));
      }
    }
  }

  @Test
  @Timeout(value = 300, unit = TimeUnit.SECONDS)
  void aFileBeyondTwoGibibytesArrivesWhole() throws Exception {
    assumeFalse(PORTABLE, "without a select manager the native transport has no loops");
    long length = (2L << 30) + 4097;
    Path big;
    try {
      big = sparse("beyond2g.bin", length, 0, (1L << 31) - 8, 1L << 31, length - 16);
    } catch (IOException refused) {
      assumeTrue(false, "the disk refuses a sparse file of " + length + " bytes: " + refused);
      return;
    }
    try {
      String want = sha256(big);
      try (Socket s = connect()) {
        s.setSoTimeout(120_000);
        DemoClients.send(s, "GET /beyond2g.bin HTTP/1.1\r\nHost: a\r\n\r\n");
        InputStream in = s.getInputStream();
        String head = readHead(in);
        assertTrue(head.startsWith("HTTP/1.1 200"), head);
        assertEquals(length, contentLength(head));
        MessageDigest md = MessageDigest.getInstance("SHA-256");
        byte[] buf = new byte[1 << 20];
        long left = length;
        while (left > 0) {
          int n = in.read(buf, 0, (int) Math.min(buf.length, left));
          assertTrue(n > 0, "ended with " + left + " bytes to come");
          md.update(buf, 0, n);
          left -= n;
        }
        assertEquals(want, HexFormat.of().formatHex(md.digest()));
        // Kept alive after it.
        assertArrayEquals(Files.readAllBytes(www.resolve("small.bin")), get(s, "/small.bin"));
      }
    } finally {
      Files.deleteIfExists(big);
    }
  }

  // ---- the native itself, on a connection accepted from a loopback client

  /** A native connection accepted from a JDK client, and the client. */
  private static final class Pair implements AutoCloseable {
    static final JniServerSocketImpl SERVER = new JniServerSocketImpl();
    final long ss = SERVER.bindPort("127.0.0.1", 0);
    final NativeConn conn = new NativeConn();
    final Socket peer;

    Pair() throws IOException {
      assertTrue(ss != 0, "listener");
      SERVER.nativeListen(ss, 8);
      peer = new Socket("127.0.0.1", SERVER.getLocalPort(ss));
      peer.setSoTimeout(10_000);
      assertTrue(conn.sock.nativeAccept(ss, conn.h, conn.local, conn.remote), "accept");
    }

    @Override
    public void close() throws IOException {
      peer.close();
      conn.close();
      SERVER.closeNative(ss);
    }
  }

  private static final JniFileStream FILES = new JniFileStream();

  private static int openRead(Path p) {
    byte[] name = p.toString().getBytes(StandardCharsets.UTF_8);
    int fd = FILES.nativeOpenRead(name, name.length);
    assertTrue(fd >= 0, "open " + p);
    return fd;
  }

  @Test
  void sendfileNowSendsExactlyTheRangeAskedWithinTheFile() throws Exception {
    int size = 10_000;
    byte[] content = new byte[size];
    new Random(11).nextBytes(content);
    Path p = Files.write(dir.resolve("range.bin"), content);
    // offset, count, the count sent
    long[][] cases = {
        {0, size, size},
        {0, 1, 1},
        {size - 1, 1, 1},
        {size - 1, 100, 1},
        {4000, 0, 0},
        {size, 1, 0},
        {size + 5000, 10, 0},
        {1234, 5678, 5678},
        {5000, Long.MAX_VALUE, size - 5000},
    };
    int fd = openRead(p);
    try (Pair pair = new Pair()) {
      for (long[] c : cases) {
        String what = "offset " + c[0] + ", count " + c[1];
        int n = JniSocketImpl.sendfileNow(pair.conn.h, fd, c[0], c[1]);
        if (PORTABLE) {
          assertEquals(JniSocketImpl.RESULT_FAIL, n, what + ": no sendfile here");
          continue;
        }
        assertEquals(c[2], n, what);
        byte[] got = pair.peer.getInputStream().readNBytes(n);
        int from = (int) Math.min(c[0], size);
        assertArrayEquals(Arrays.copyOfRange(content, from, from + n), got, what);
      }
      // The descriptor's own position never moved: a read starts at the first byte.
      byte[] head = new byte[16];
      assertEquals(16, FILES.nativeRead(fd, head, 0, 16));
      assertArrayEquals(Arrays.copyOf(content, 16), head);
      // Refused without sending anything.
      long[][] refused = {{-1, 10}, {0, -1}, {Long.MIN_VALUE, 1}};
      for (long[] c : refused) {
        assertEquals(JniSocketImpl.RESULT_FAIL, JniSocketImpl.sendfileNow(pair.conn.h, fd, c[0], c[1]),
            "offset " + c[0] + ", count " + c[1]);
      }
      assertEquals(JniSocketImpl.RESULT_FAIL, JniSocketImpl.sendfileNow(pair.conn.h, -1, 0, 10), "no file");
      assertEquals(JniSocketImpl.RESULT_FAIL, JniSocketImpl.sendfileNow(0, fd, 0, 10), "no connection");
      // The socket is blocking again for the waiting natives: a read waits its timeout for input.
      byte[] one = new byte[1];
      pair.peer.getOutputStream().write(42);
      assertEquals(1, pair.conn.sock.readNative(pair.conn.h, one, 0, 1, 5000));
      assertEquals(42, one[0]);
      assertEquals(0, pair.peer.getInputStream().available(), "bytes the cases did not ask for");
    } finally {
      FILES.nativeClose(fd);
    }
  }

  @Test
  @Timeout(value = 60, unit = TimeUnit.SECONDS)
  void sendfileNowSaysWouldBlockOnAFullSocketAndResetOnAGonePeer() throws Exception {
    assumeFalse(PORTABLE, "no sendfile here");
    Path p = sparse("full.bin", LARGE);
    int fd = openRead(p);
    try (Pair pair = new Pair()) {
      // The peer reads nothing: the socket fills, and the call returns instead of waiting.
      long at = 0;
      int n = 0;
      for (int i = 0; i < 10_000 && at < LARGE; i++) {
        n = JniSocketImpl.sendfileNow(pair.conn.h, fd, at, LARGE - at);
        if (n <= 0) {
          break;
        }
        at += n;
      }
      assertEquals(JniSocketImpl.NB_WANT_WRITE, n, "after " + at + " bytes");
      assertTrue(at > 0 && at < LARGE, "sent " + at);
      // Reading makes room: the transfer goes on from where it stopped.
      byte[] first = pair.peer.getInputStream().readNBytes(1 << 20);
      assertEquals(1 << 20, first.length);
      int more = JniSocketImpl.sendfileNow(pair.conn.h, fd, at, LARGE - at);
      assertTrue(more > 0, "after room was made: " + more);
      // A peer that resets: the next calls fail, bounded, and never wait.
      pair.peer.setSoLinger(true, 0);
      pair.peer.close();
      int r = 0;
      for (int i = 0; i < 1000; i++) {
        r = JniSocketImpl.sendfileNow(pair.conn.h, fd, 0, 1 << 16);
        if (r < 0 && r != JniSocketImpl.NB_WANT_WRITE) {
          break;
        }
        Thread.sleep(1);
      }
      assertEquals(JniSocketImpl.RESULT_RESET, r);
    } finally {
      FILES.nativeClose(fd);
    }
  }

  @Test
  @Timeout(value = 60, unit = TimeUnit.SECONDS)
  void aHeadWrittenAheadOfAFileArrivesWholeAndInOrderWithIt() throws Exception {
    byte[] content = new byte[50_000];
    new Random(12).nextBytes(content);
    Path p = Files.write(dir.resolve("behind.bin"), content);
    // Head lengths about the native's 4 KB copy chunk, and the file's range sent behind each.
    int[][] cases = {{1, 0, 100}, {200, 7, 10_000}, {4096, 0, 50_000}, {4097, 49_999, 1}, {9000, 3, 4093}};
    int fd = openRead(p);
    try (Pair pair = new Pair()) {
      InputStream in = pair.peer.getInputStream();
      for (int[] c : cases) {
        String what = "head " + c[0] + ", file from " + c[1] + " for " + c[2];
        byte[] head = new byte[c[0] + 10];
        new Random(c[0]).nextBytes(head);
        assertEquals(c[0], JniSocketImpl.writeMoreNow(pair.conn.h, head, 10, c[0]), what);
        if (PORTABLE) {
          // No sendfile here: the next plain write pushes the head out.
          assertEquals(1, JniSocketImpl.writeNow(pair.conn.h, new byte[] {9}, 0, 1), what);
          assertArrayEquals(Arrays.copyOfRange(head, 10, head.length), in.readNBytes(c[0]), what);
          assertEquals(9, in.read(), what);
          continue;
        }
        assertEquals(c[2], JniSocketImpl.sendfileNow(pair.conn.h, fd, c[1], c[2]), what);
        assertArrayEquals(Arrays.copyOfRange(head, 10, head.length), in.readNBytes(c[0]), what);
        assertArrayEquals(Arrays.copyOfRange(content, c[1], c[1] + c[2]), in.readNBytes(c[2]), what);
      }
      // The hint alone holds nothing back for long: a plain write behind it pushes both out.
      byte[] tail = {1, 2, 3};
      assertEquals(3, JniSocketImpl.writeMoreNow(pair.conn.h, tail, 0, 3));
      assertEquals(0, JniSocketImpl.writeMoreNow(pair.conn.h, tail, 3, 0), "nothing to write");
      assertEquals(2, JniSocketImpl.writeNow(pair.conn.h, tail, 1, 2));
      assertArrayEquals(new byte[] {1, 2, 3, 2, 3}, in.readNBytes(5));
      int[][] refused = {{-1, 1}, {0, 4}, {2, -1}, {4, 0}};
      for (int[] c : refused) {
        assertEquals(JniSocketImpl.RESULT_FAIL, JniSocketImpl.writeMoreNow(pair.conn.h, tail, c[0], c[1]),
            "offset " + c[0] + ", length " + c[1]);
      }
      assertEquals(JniSocketImpl.RESULT_FAIL, JniSocketImpl.writeMoreNow(pair.conn.h, null, 0, 0), "no array");
      assertEquals(JniSocketImpl.RESULT_FAIL, JniSocketImpl.writeMoreNow(0, tail, 0, 1), "no connection");
      assertEquals(0, in.available(), "bytes the cases did not write");
    } finally {
      FILES.nativeClose(fd);
    }
  }
}
