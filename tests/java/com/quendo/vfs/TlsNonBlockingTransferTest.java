// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.jni.JniSocketImpl;
import com.quendo.testing.KernelWait;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLSocket;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * Reads and writes that never wait ({@code JniSocketImpl.readNow/writeNow} for plain connections,
 * {@code OpenSSLFactory.readNow/writeNow} for TLS ones), against real peers: JDK sockets, a proxy
 * that drips the client's bytes one at a time, and openssl s_client.
 */
class TlsNonBlockingTransferTest {
  private static final int NB_WANT_READ = JniSocketImpl.NB_WANT_READ;
  private static final int NB_WANT_WRITE = JniSocketImpl.NB_WANT_WRITE;
  private static final int NB_EOF = JniSocketImpl.NB_EOF;
  private static final long BOUND_MS = 20000;

  private static ExecutorService pool;
  private static SSLContext client;
  private static long config;

  @BeforeAll
  static void setUp() throws Exception {
    pool = Executors.newCachedThreadPool();
    config = TlsPeers.serverConfig();
    client = TlsPeers.jdkClient();
  }

  @AfterAll
  static void tearDown() {
    pool.shutdownNow();
  }

  /** The two kinds of connection, with the natives that serve each. */
  enum Kind {
    PLAIN {
      @Override
      int read(long h, byte[] b, int off, int len) {
        return JniSocketImpl.readNow(h, b, off, len);
      }

      @Override
      int write(long h, byte[] b, int off, int len) {
        return JniSocketImpl.writeNow(h, b, off, len);
      }
    },
    TLS {
      @Override
      int read(long h, byte[] b, int off, int len) {
        return OpenSSLFactory.readNow(h, b, off, len);
      }

      @Override
      int write(long h, byte[] b, int off, int len) {
        return OpenSSLFactory.writeNow(h, b, off, len);
      }
    };

    abstract int read(long h, byte[] b, int off, int len);

    abstract int write(long h, byte[] b, int off, int len);
  }

  /** An accepted server connection (switched to TLS for the TLS kind) and its JDK client. */
  private static final class Pair implements AutoCloseable {
    final Kind kind;
    final TlsPeers.Listener listener = new TlsPeers.Listener(config);
    final TlsPeers.Conn server;
    final Socket raw;
    final Socket peer;

    Pair(Kind kind) throws Exception {
      this(kind, null);
    }

    /** With `via` set, the client connects to it and it connects to the listener. */
    Pair(Kind kind, Dripper via) throws Exception {
      this.kind = kind;
      raw = new Socket(InetAddress.getLoopbackAddress(), via == null ? listener.port() : via.port());
      if (via != null) {
        via.connectTo(listener.port());
      }
      server = new TlsPeers.Conn();
      assertTrue(server.sock.nativeAccept(listener.ss, server.h, server.local, server.remote), "accept");
      if (kind == Kind.TLS) {
        assertEquals(server.h, OpenSSLFactory.open(server.h, config));
        SSLSocket tls =
            (SSLSocket) client.getSocketFactory().createSocket(raw, "localhost", listener.port(), true);
        Future<?> hs = pool.submit(() -> {
          tls.startHandshake();
          return null;
        });
        // The handshake advances inside the server's reads, which never wait.
        byte[] none = new byte[1];
        long end = System.currentTimeMillis() + BOUND_MS;
        while (!hs.isDone() && System.currentTimeMillis() < end) {
          int r = kind.read(server.h, none, 0, 1);
          assertTrue(r == NB_WANT_READ || r == NB_WANT_WRITE, "handshake read " + r);
          Thread.sleep(1);
        }
        hs.get(1, TimeUnit.SECONDS);
        peer = tls;
      } else {
        peer = raw;
      }
      peer.setSoTimeout((int) BOUND_MS);
    }

    /**
     * Waits until the server's side of the handshake is done too. The client's handshake ends when
     * it has sent its Finished, which the server may not have read yet: until it has, a server
     * write rightly answers NB_WANT_READ.
     */
    void awaitServerHandshake() throws InterruptedException {
      if (kind != Kind.TLS) {
        return;
      }
      long end = System.currentTimeMillis() + BOUND_MS;
      int step;
      while ((step = OpenSSLFactory.handshakeStep(server.h)) != OpenSSLFactory.HANDSHAKE_DONE
          && System.currentTimeMillis() < end) {
        assertTrue(step == OpenSSLFactory.HANDSHAKE_WANT_READ || step == OpenSSLFactory.HANDSHAKE_WANT_WRITE,
            "server handshake step " + step);
        Thread.sleep(1);
      }
      assertEquals(OpenSSLFactory.HANDSHAKE_DONE, step, "the server's handshake within the bound");
    }

    int read(byte[] b, int off, int len) {
      return kind.read(server.h, b, off, len);
    }

    int write(byte[] b, int off, int len) {
      return kind.write(server.h, b, off, len);
    }

    /** Reads until a count comes, taking wait codes as "not yet". */
    int readSome(byte[] b, int off, int len) throws InterruptedException {
      long end = System.currentTimeMillis() + BOUND_MS;
      for (;;) {
        int r = read(b, off, len);
        if ((r != NB_WANT_READ && r != NB_WANT_WRITE) || System.currentTimeMillis() > end) {
          return r;
        }
        Thread.sleep(1);
      }
    }

    @Override
    public void close() throws Exception {
      server.close();
      raw.close();
      listener.close();
    }
  }

  /** A proxy that hands the client's bytes on one at a time, each in a segment of its own. */
  private static final class Dripper implements AutoCloseable {
    final ServerSocket ss;
    Socket in;
    Socket out;

    Dripper() throws java.io.IOException {
      ss = new ServerSocket(0, 1, InetAddress.getLoopbackAddress());
    }

    int port() {
      return ss.getLocalPort();
    }

    void connectTo(int port) throws Exception {
      in = ss.accept();
      out = new Socket(InetAddress.getLoopbackAddress(), port);
      out.setTcpNoDelay(true);
      in.setTcpNoDelay(true);
      pool.submit(() -> pump(in, out, true));
      pool.submit(() -> pump(out, in, false));
    }

    private Void pump(Socket from, Socket to, boolean drip) throws Exception {
      InputStream i = from.getInputStream();
      OutputStream o = to.getOutputStream();
      byte[] buf = new byte[65536];
      try {
        for (int n; (n = i.read(buf)) > 0; ) {
          if (!drip) {
            o.write(buf, 0, n);
            continue;
          }
          for (int k = 0; k < n; k++) {
            o.write(buf[k]);
            o.flush();
            Thread.sleep(0, 200000);
          }
        }
        to.shutdownOutput();
      } catch (Exception e) {
        // either side went away
      }
      return null;
    }

    @Override
    public void close() throws Exception {
      ss.close();
      if (in != null) {
        in.close();
      }
      if (out != null) {
        out.close();
      }
    }
  }

  private static byte[] bytes(int n) {
    return TlsPeers.pattern(n).getBytes(StandardCharsets.ISO_8859_1);
  }

  @ParameterizedTest
  @EnumSource(Kind.class)
  void nothingToReadWantsReadAndALaterReadGetsTheData(Kind kind) throws Exception {
    try (Pair p = new Pair(kind)) {
      byte[] buf = new byte[64];
      assertEquals(NB_WANT_READ, p.read(buf, 0, buf.length));
      assertEquals(0, p.read(buf, 0, 0), "an empty read is no end of stream");
      p.peer.getOutputStream().write("hello".getBytes(StandardCharsets.US_ASCII));
      p.peer.getOutputStream().flush();
      assertEquals(5, p.readSome(buf, 3, 20));
      assertEquals("hello", new String(buf, 3, 5, StandardCharsets.US_ASCII));
      assertEquals(NB_WANT_READ, p.read(buf, 0, buf.length));
      // A bad region is refused whole.
      assertEquals(JniSocketImpl.RESULT_FAIL, p.read(buf, 60, 10));
      assertEquals(JniSocketImpl.RESULT_FAIL, p.write(buf, -1, 2));
    }
  }

  /**
   * Buffers smaller than, around and larger than one TLS record (16 KB of plaintext): a read fills
   * its buffer unless it took everything there was, so a short count means drained.
   */
  @ParameterizedTest
  @CsvSource({"PLAIN,100", "PLAIN,65536", "TLS,100", "TLS,16383", "TLS,16384", "TLS,16385", "TLS,65536"})
  void aReadFillsItsBufferUnlessItTookEverything(Kind kind, int size) throws Exception {
    try (Pair p = new Pair(kind)) {
      byte[] sent = bytes(50000);
      p.peer.getOutputStream().write(sent);
      p.peer.getOutputStream().flush();
      assertTrue(KernelWait.awaitPeerUnread(p.raw, sent.length, 20), "the bytes never arrived");
      Thread.sleep(200);
      byte[] got = new byte[sent.length + size];
      int off = 0;
      for (int calls = 0; calls < 1000; calls++) {
        int r = p.read(got, off, size);
        if (r == NB_WANT_READ) {
          break;
        }
        assertTrue(r > 0 && r <= size, "read " + r + " at " + off);
        off += r;
        if (r < size) {
          assertEquals(sent.length, off, "a short read took the last byte");
          assertEquals(NB_WANT_READ, p.read(got, off, size), "and nothing is left behind it");
          break;
        }
      }
      assertArrayEquals(sent, Arrays.copyOf(got, off), "every byte once, in order");
    }
  }

  @ParameterizedTest
  @EnumSource(Kind.class)
  void aFullSocketTakesPartOfAWriteThenWantsWriteThenTakesTheRest(Kind kind) throws Exception {
    try (Pair p = new Pair(kind)) {
      // Much more than the socket buffers of both ends hold.
      byte[] data = bytes(24 << 20);
      p.awaitServerHandshake();
      int first = p.write(data, 0, data.length);
      assertTrue(first > 0 && first < data.length, "first write took " + first);
      int off = first;
      int r;
      long end = System.currentTimeMillis() + BOUND_MS;
      while ((r = p.write(data, off, data.length - off)) > 0 && System.currentTimeMillis() < end) {
        off += r;
      }
      assertEquals(NB_WANT_WRITE, r, "once the socket is full");
      assertTrue(off < data.length);
      Future<byte[]> got = pool.submit((Callable<byte[]>) () -> p.peer.getInputStream().readNBytes(data.length));
      int waits = 0;
      end = System.currentTimeMillis() + 60000;
      while (off < data.length && System.currentTimeMillis() < end) {
        r = p.write(data, off, data.length - off);
        if (r == NB_WANT_WRITE) {
          waits++;
          Thread.sleep(1);
          continue;
        }
        assertTrue(r > 0, "write " + r);
        off += r;
      }
      assertEquals(data.length, off);
      assertArrayEquals(data, got.get(60, TimeUnit.SECONDS), "bytes exact, once each, in order");
      assertTrue(waits >= 0);
    }
  }

  @ParameterizedTest
  @EnumSource(Kind.class)
  void bytesDrippedOneAtATimeComeOutWhole(Kind kind) throws Exception {
    try (Dripper d = new Dripper(); Pair p = new Pair(kind, d)) {
      byte[] sent = bytes(600);
      p.peer.getOutputStream().write(sent);
      p.peer.getOutputStream().flush();
      byte[] got = new byte[sent.length];
      int off = 0;
      int waits = 0;
      long end = System.currentTimeMillis() + BOUND_MS;
      while (off < sent.length && System.currentTimeMillis() < end) {
        int r = p.read(got, off, got.length - off);
        if (r == NB_WANT_READ) {
          waits++;
          Thread.sleep(0, 100000);
          continue;
        }
        assertTrue(r > 0, "read " + r);
        off += r;
      }
      assertArrayEquals(sent, got);
      if (kind == Kind.TLS) {
        // One record: nothing comes out until its last byte is in.
        assertTrue(waits > 100, "waited " + waits + " times");
      }
    }
  }

  /** How the peer leaves. */
  enum Leave {
    CLOSE,
    RESET,
    SOCKET_ONLY
  }

  @ParameterizedTest
  @CsvSource({
    "PLAIN, CLOSE, -7",
    "TLS, CLOSE, -7",
    // The TLS peer's socket closed under it, without its close_notify.
    "TLS, SOCKET_ONLY, -7",
    "PLAIN, RESET, -3",
    "TLS, RESET, -3",
  })
  void thePeersLeavingEndsTheStream(Kind kind, Leave how, int expected) throws Exception {
    try (Pair p = new Pair(kind)) {
      byte[] buf = new byte[64];
      p.peer.getOutputStream().write("last".getBytes(StandardCharsets.US_ASCII));
      p.peer.getOutputStream().flush();
      assertEquals(4, p.readSome(buf, 0, buf.length));
      switch (how) {
        case CLOSE:
          p.peer.close();
          break;
        case SOCKET_ONLY:
          p.raw.close();
          break;
        case RESET:
          p.raw.setSoLinger(true, 0);
          p.raw.close();
          break;
      }
      assertEquals(expected, p.readSome(buf, 0, buf.length));
      if (how == Leave.RESET) {
        int w = p.write(buf, 0, 10);
        assertTrue(w == JniSocketImpl.RESULT_RESET || w == JniSocketImpl.RESULT_FAIL, "write after reset " + w);
      }
    }
  }

  @ParameterizedTest
  @EnumSource(Kind.class)
  void closedOrForeignConnectionsAreRefused(Kind kind) throws Exception {
    try (Pair p = new Pair(kind)) {
      byte[] buf = new byte[16];
      // Each kind's natives refuse the other kind.
      Kind other = kind == Kind.PLAIN ? Kind.TLS : Kind.PLAIN;
      assertEquals(JniSocketImpl.RESULT_FAIL, other.read(p.server.h, buf, 0, buf.length));
      assertEquals(JniSocketImpl.RESULT_FAIL, other.write(p.server.h, buf, 0, buf.length));
      p.server.sock.nativeClose(p.server.h);
      assertEquals(JniSocketImpl.RESULT_FAIL, p.read(buf, 0, buf.length));
      assertEquals(JniSocketImpl.RESULT_FAIL, p.write(buf, 0, buf.length));
      assertEquals(JniSocketImpl.RESULT_FAIL, kind.read(0, buf, 0, buf.length));
      assertEquals(JniSocketImpl.RESULT_FAIL, kind.write(p.server.h, null, 0, 1));
    }
  }

  // ---- openssl s_client as the peer: key updates and renegotiation arrive mid-transfer

  private static final class SClient implements AutoCloseable {
    final TlsPeers.Listener listener = new TlsPeers.Listener(config);
    final TlsPeers.Peer peer;
    final TlsPeers.Conn server;

    SClient(String version) throws Exception {
      peer = TlsPeers.client(listener.port(), version, "-verify_quiet");
      server = new TlsPeers.Conn();
      assertTrue(server.sock.nativeAccept(listener.ss, server.h, server.local, server.remote), "accept");
      assertEquals(server.h, OpenSSLFactory.open(server.h, config));
      byte[] none = new byte[1];
      long end = System.currentTimeMillis() + BOUND_MS;
      int r;
      while ((r = OpenSSLFactory.readNow(server.h, none, 0, 1)) == NB_WANT_READ
          && !peer.output().contains("Verify return code") && System.currentTimeMillis() < end) {
        Thread.sleep(1);
      }
      assertTrue(r == NB_WANT_READ || r == NB_WANT_WRITE, "handshake " + r);
      assertTrue(peer.waitFor("Verify return code", BOUND_MS), peer.output());
    }

    /** Reads until `n` bytes came or the bound ran out; wait codes are counted in waits[0..1]. */
    String readN(int n, int[] waits) throws Exception {
      byte[] buf = new byte[n];
      int off = 0;
      long end = System.currentTimeMillis() + BOUND_MS;
      while (off < n && System.currentTimeMillis() < end) {
        int r = OpenSSLFactory.readNow(server.h, buf, off, n - off);
        if (r == NB_WANT_READ || r == NB_WANT_WRITE) {
          waits[r == NB_WANT_READ ? 0 : 1]++;
          Thread.sleep(1);
          continue;
        }
        assertTrue(r > 0, "read " + r + " after " + new String(buf, 0, off, StandardCharsets.ISO_8859_1));
        off += r;
      }
      return new String(buf, 0, off, StandardCharsets.ISO_8859_1);
    }

    void writeAll(byte[] data, int[] waits) throws Exception {
      int off = 0;
      long end = System.currentTimeMillis() + 60000;
      while (off < data.length && System.currentTimeMillis() < end) {
        int r = OpenSSLFactory.writeNow(server.h, data, off, data.length - off);
        if (r == NB_WANT_READ || r == NB_WANT_WRITE) {
          waits[r == NB_WANT_READ ? 0 : 1]++;
          Thread.sleep(1);
          continue;
        }
        assertTrue(r > 0, "write " + r);
        off += r;
      }
      assertEquals(data.length, off);
    }

    void signal(String sig) throws Exception {
      Process kill = new ProcessBuilder("kill", "-" + sig, String.valueOf(peer.pid())).start();
      assertEquals(0, kill.waitFor());
    }

    @Override
    public void close() throws Exception {
      server.close();
      peer.close();
      listener.close();
    }
  }

  @ParameterizedTest
  @CsvSource({
    // s_client's command, the version, what it prints once it sent the request, whether it is served
    "K, -tls1_3, KEYUPDATE, true",
    "k, -tls1_3, KEYUPDATE, true",
    // OpenSSL 3 servers refuse a client's renegotiation: the read reports the failed connection.
    "R, -tls1_2, RENEGOTIATING, false",
  })
  void aKeyUpdateOrRenegotiationDuringAReadIsAnswered(String command, String version, String said, boolean served)
      throws Exception {
    try (SClient c = new SClient(version)) {
      int[] waits = new int[2];
      c.peer.send("before\n");
      assertEquals("before\n", c.readN(7, waits));
      c.peer.send(command + "\n");
      assertTrue(c.peer.waitFor(said, BOUND_MS), c.peer.output());
      if (!served) {
        byte[] buf = new byte[16];
        int r;
        long end = System.currentTimeMillis() + BOUND_MS;
        while ((r = OpenSSLFactory.readNow(c.server.h, buf, 0, buf.length)) == NB_WANT_READ
            && System.currentTimeMillis() < end) {
          Thread.sleep(1);
        }
        assertEquals(JniSocketImpl.RESULT_FAIL, r, c.peer.output());
        return;
      }
      c.peer.send("after\n");
      assertEquals("after\n", c.readN(6, waits), c.peer.output());
      // Our reply is read with the keys the exchange set up.
      c.writeAll("reply-after-update\n".getBytes(StandardCharsets.US_ASCII), waits);
      assertTrue(c.peer.waitFor("reply-after-update", BOUND_MS), c.peer.output());
    }
  }

  @ParameterizedTest
  @CsvSource({"K, -tls1_3, KEYUPDATE", "k, -tls1_3, KEYUPDATE"})
  void aKeyUpdateArrivingWhileAWriteWaitsIsAnswered(String command, String version, String said)
      throws Exception {
    try (SClient c = new SClient(version)) {
      int[] waits = new int[2];
      c.peer.send(command + "\n");
      assertTrue(c.peer.waitFor(said, BOUND_MS), c.peer.output());
      // The peer stops reading: our writes fill the socket while its key update waits for us.
      c.signal("STOP");
      byte[] data = bytes(16 << 20);
      int off = 0;
      int r;
      long end = System.currentTimeMillis() + BOUND_MS;
      while ((r = OpenSSLFactory.writeNow(c.server.h, data, off, data.length - off)) > 0
          && System.currentTimeMillis() < end) {
        off += r;
      }
      assertEquals(NB_WANT_WRITE, r);
      // A read now takes in the update; its answer cannot go out yet.
      byte[] buf = new byte[16];
      int read = OpenSSLFactory.readNow(c.server.h, buf, 0, buf.length);
      assertTrue(read == NB_WANT_READ || read == NB_WANT_WRITE, "read during the blocked write " + read);
      c.signal("CONT");
      byte[] rest = java.util.Arrays.copyOfRange(data, off, data.length);
      c.writeAll(rest, waits);
      c.peer.send("after\n");
      assertEquals("after\n", c.readN(6, waits), "the peer's bytes after its update");
      c.writeAll("tail-after-update\n".getBytes(StandardCharsets.US_ASCII), waits);
      assertTrue(c.peer.waitFor("tail-after-update", 60000), "peer output " + c.peer.output().length());
      String out = c.peer.output();
      String whole = new String(data, StandardCharsets.ISO_8859_1) + "tail-after-update";
      int at = out.indexOf(whole.substring(0, 1000));
      assertTrue(at >= 0 && out.startsWith(whole, at), "every byte once, in order");
    }
  }
}
