// SPDX-License-Identifier: Apache-2.0
package com.quendo.vt;

import static com.quendo.vt.VtPeers.Call;
import static com.quendo.vt.VtPeers.Mode;
import static com.quendo.vt.VtPeers.Pair;
import static com.quendo.vt.VtPeers.pair;
import static com.quendo.vt.VtPeers.readFully;
import static com.quendo.vt.VtPeers.start;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.testing.KernelWait;
import com.sun.management.OperatingSystemMXBean;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.net.ConnectException;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ClosedChannelException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import javax.net.ssl.SSLEngine;
import javax.net.ssl.SSLEngineResult;
import javax.net.ssl.SSLSocket;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Blocking-style calls that park: each row runs the calls on a virtual or a platform thread, over
 * a plain or a TLS connection, against a JDK client socket. A call that waits must be parked (the
 * thread WAITING, as no thread inside a waiting native is), and must end on time, on its data, or
 * at a close from another thread. The JVM runs with two carrier threads (see the .jvmargs).
 */
@Timeout(180)
class ParkingSocketTest {
  ParkingServerSocket listener;
  final List<AutoCloseable> open = new ArrayList<>();

  void setUp(Mode m) throws Exception {
    VtPeers.requireVirtualThreads();
    if (m.tls) {
      VtPeers.requireTlsTransfers();
    }
    listener = VtPeers.listener(m.tls);
  }

  Pair connection(Mode m) throws Exception {
    Pair p = pair(listener, m.tls);
    open.add(p);
    return p;
  }

  @AfterEach
  void tearDown() throws Exception {
    for (AutoCloseable c : open) {
      c.close();
    }
    if (listener != null) {
      listener.close();
    }
  }

  @ParameterizedTest
  @EnumSource(Mode.class)
  void readTimeoutParksAndReturnsTheTimeoutCodeOnTime(Mode m) throws Exception {
    setUp(m);
    Pair p = connection(m);
    Call<long[]> c = start(m.virtual, () -> {
      long t0 = System.nanoTime();
      int r = p.server.read(new byte[100], 0, 100, 400);
      return new long[] {r, (System.nanoTime() - t0) / 1_000_000};
    });
    c.awaitParked();
    long[] out = c.get();
    assertEquals(ParkingSocket.TIMEOUT, out[0]);
    assertTrue(out[1] >= 395 && out[1] < 5000, "returned after " + out[1] + " ms");
    // A timeout of 0 never waits.
    assertEquals(ParkingSocket.TIMEOUT, p.server.read(new byte[1], 0, 1, 0));
  }

  @ParameterizedTest
  @EnumSource(Mode.class)
  void dataUnparksTheReaderAndBytesAlreadyThereNeedNoWait(Mode m) throws Exception {
    setUp(m);
    Pair p = connection(m);
    Call<byte[]> c = start(m.virtual, () -> readFully(p.server, 5, 20000));
    c.awaitParked();
    OutputStream out = p.client.getOutputStream();
    out.write("hello".getBytes(StandardCharsets.US_ASCII));
    out.flush();
    assertEquals("hello", new String(c.get(), StandardCharsets.US_ASCII));
    // Input that arrived while nobody waited: the next read finds it without a wake-up.
    out.write("again".getBytes(StandardCharsets.US_ASCII));
    out.flush();
    assertTrue(KernelWait.awaitPeerUnread(p.client, 5, 20), "the bytes never arrived");
    Call<byte[]> d = start(m.virtual, () -> readFully(p.server, 5, 2000));
    assertEquals("again", new String(d.get(), StandardCharsets.US_ASCII));
    // The end of the stream wakes a parked reader too.
    Call<Integer> e = start(m.virtual, () -> p.server.read(new byte[8], 0, 8, 20000));
    e.awaitParked();
    if (m.tls) {
      ((SSLSocket) p.client).close();
    } else {
      p.client.shutdownOutput();
    }
    assertEquals(ParkingSocket.END, e.get().intValue());
  }

  @ParameterizedTest
  @EnumSource(Mode.class)
  void theEndThatCameWithTheLastBytesIsReportedByTheNextRead(Mode m) throws Exception {
    setUp(m);
    Pair p = connection(m);
    OutputStream out = p.client.getOutputStream();
    out.write("last".getBytes(StandardCharsets.US_ASCII));
    out.flush();
    p.client.close();
    // Both the bytes and the end are in, and reported by the poller, before anyone reads: the
    // read that takes the bytes leaves less than it asked for, yet the socket is not empty.
    assertTrue(KernelWait.awaitPeerUnread(p.client, 4, 20), "the bytes never arrived");
    Thread.sleep(300);
    Call<long[]> c = start(m.virtual, () -> {
      byte[] b = new byte[100];
      int first = p.server.read(b, 0, b.length, 10000);
      long t0 = System.nanoTime();
      int second = p.server.read(b, 0, b.length, 10000);
      return new long[] {first, second, (System.nanoTime() - t0) / 1_000_000};
    });
    long[] r = c.get();
    assertEquals(4, r[0]);
    assertEquals(ParkingSocket.END, r[1], "second read");
    assertTrue(r[2] < 5000, "the end was reported after " + r[2] + " ms");
  }

  @ParameterizedTest
  @EnumSource(Mode.class)
  void closeFromAnotherThreadWakesAParkedReaderAndAParkedWriter(Mode m) throws Exception {
    setUp(m);
    Pair p = connection(m);
    Call<Integer> reader = start(m.virtual, () -> p.server.read(new byte[100], 0, 100, 60000));
    // The client never reads, so the writer fills both socket buffers and parks.
    byte[] big = new byte[64 << 20];
    Call<Integer> writer = start(m.virtual, () -> p.server.write(big, 0, big.length, 60000));
    reader.awaitParked();
    writer.awaitParked();
    long t0 = System.nanoTime();
    p.server.close();
    assertEquals(ParkingSocket.CLOSED, reader.get().intValue());
    assertEquals(ParkingSocket.CLOSED, writer.get().intValue());
    assertTrue(System.nanoTime() - t0 < TimeUnit.SECONDS.toNanos(5), "woken late");
    assertEquals(ParkingSocket.CLOSED, p.server.read(new byte[1], 0, 1, 1000));
    assertEquals(ParkingSocket.CLOSED, p.server.write(new byte[1], 0, 1, 1000));
  }

  /**
   * One connection waits to write, then to read: the registration moves from output back to
   * input, and each wait is woken by its own kind of readiness.
   */
  @ParameterizedTest
  @EnumSource(Mode.class)
  void waitsChangeDirectionOnOneConnection(Mode m) throws Exception {
    setUp(m);
    Pair p = connection(m);
    byte[] big = new byte[16 << 20];
    for (int i = 0; i < big.length; i++) {
      big[i] = (byte) (i * 31);
    }
    Call<Integer> writer = start(m.virtual, () -> p.server.write(big, 0, big.length, 60000));
    writer.awaitParked();
    byte[] got = new byte[big.length];
    InputStream in = p.client.getInputStream();
    for (int n = 0; n < got.length; ) {
      int r = in.read(got, n, got.length - n);
      assertTrue(r > 0);
      n += r;
    }
    assertEquals(big.length, writer.get().intValue());
    assertArrayEquals(big, got);
    for (int round = 0; round < 3; round++) {
      Call<byte[]> reader = start(m.virtual, () -> readFully(p.server, 4, 20000));
      reader.awaitParked();
      p.client.getOutputStream().write("ping".getBytes(StandardCharsets.US_ASCII));
      p.client.getOutputStream().flush();
      assertEquals("ping", new String(reader.get(), StandardCharsets.US_ASCII));
    }
  }

  @ParameterizedTest
  @ValueSource(booleans = {true, false})
  void acceptAndConnectParkAndWake(boolean virtual) throws Exception {
    setUp(virtual ? Mode.VIRTUAL_PLAIN : Mode.PLATFORM_PLAIN);
    Call<Long> timed = start(virtual, () -> {
      long t0 = System.nanoTime();
      assertThrows(SocketTimeoutException.class, () -> listener.accept(300));
      return (System.nanoTime() - t0) / 1_000_000;
    });
    timed.awaitParked();
    long ms = timed.get();
    assertTrue(ms >= 295 && ms < 5000, "accept timed out after " + ms + " ms");

    Call<ParkingSocket> accepted = start(virtual, () -> listener.accept(20000));
    accepted.awaitParked();
    Call<ParkingSocket> connected = start(virtual, () -> ParkingSocket.connect("127.0.0.1", listener.localPort(), 5000));
    try (ParkingSocket a = accepted.get(); ParkingSocket b = connected.get()) {
      assertEquals(3, b.write("abc".getBytes(StandardCharsets.US_ASCII), 0, 3, 5000));
      assertEquals("abc", new String(readFully(a, 3, 5000), StandardCharsets.US_ASCII));
      assertEquals(2, a.write("de".getBytes(StandardCharsets.US_ASCII), 0, 2, 5000));
      assertEquals("de", new String(readFully(b, 2, 5000), StandardCharsets.US_ASCII));
    }

    Call<Object> waiting = start(virtual, () -> assertThrows(AsynchronousCloseException.class, () -> listener.accept(60000)));
    waiting.awaitParked();
    int port = listener.localPort();
    listener.close();
    waiting.get();
    assertThrows(ClosedChannelException.class, () -> listener.accept(10));
    // Nothing listens on the port any more.
    Call<Object> refused = start(virtual, () -> assertThrows(ConnectException.class,
        () -> ParkingSocket.connect("127.0.0.1", port, 5000)));
    refused.get();
  }

  /**
   * Clients that send their handshake in small pieces with pauses, more of them than there are
   * carriers: the handshakes park between pieces, so another virtual thread keeps running, and
   * every handshake completes.
   */
  @ParameterizedTest
  @ValueSource(booleans = {true, false})
  void slowDripHandshakeParksWithoutHoldingACarrier(boolean virtual) throws Exception {
    VtPeers.requireVirtualThreads();
    listener = VtPeers.listener(true);
    int clients = 4;
    ExecutorService drips = Executors.newFixedThreadPool(clients);
    List<Call<Integer>> handshakes = new ArrayList<>();
    List<Future<Socket>> peers = new ArrayList<>();
    try {
      for (int i = 0; i < clients; i++) {
        peers.add(drips.submit(() -> dripHandshake(listener.localPort(), 12, 40)));
        ParkingSocket s = listener.accept(10000);
        open.add(s);
        assertTrue(s.openTls(VtPeers.tlsConfig()));
        handshakes.add(start(virtual, () -> s.handshake(30000)));
      }
      for (Call<Integer> h : handshakes) {
        h.awaitParked();
      }
      // Every carrier would be held by now if the handshakes waited in a native.
      Call<Integer> ticker = start(true, () -> {
        for (int i = 0; i < 5; i++) {
          Thread.sleep(10);
        }
        return 5;
      });
      assertEquals(5, ticker.get().intValue());
      assertTrue(handshakes.stream().anyMatch(h -> !h.task.isDone()), "the drip was over before the ticker ran");
      for (Call<Integer> h : handshakes) {
        assertEquals(0, h.get().intValue(), "server handshake");
      }
      for (Future<Socket> f : peers) {
        open.add(f.get(30, TimeUnit.SECONDS));
      }
    } finally {
      drips.shutdownNow();
    }
  }

  /** A TLS client on an SSLEngine that sends each of its flights {@code chunk} bytes at a time. */
  static Socket dripHandshake(int port, int chunk, long pauseMs) throws Exception {
    Socket s = new Socket("127.0.0.1", port);
    s.setTcpNoDelay(true);
    s.setSoTimeout(20000);
    SSLEngine e = VtPeers.clientContext().createSSLEngine("localhost", port);
    e.setUseClientMode(true);
    int packet = e.getSession().getPacketBufferSize();
    ByteBuffer net = ByteBuffer.allocate(packet);
    ByteBuffer app = ByteBuffer.allocate(e.getSession().getApplicationBufferSize());
    ByteBuffer in = ByteBuffer.allocate(4 * packet);
    ByteBuffer empty = ByteBuffer.allocate(0);
    OutputStream out = s.getOutputStream();
    e.beginHandshake();
    for (int steps = 0; steps < 1000; steps++) {
      switch (e.getHandshakeStatus()) {
        case NEED_WRAP:
          net.clear();
          e.wrap(empty, net);
          net.flip();
          while (net.hasRemaining()) {
            int n = Math.min(chunk, net.remaining());
            out.write(net.array(), net.position(), n);
            out.flush();
            net.position(net.position() + n);
            Thread.sleep(pauseMs);
          }
          break;
        case NEED_UNWRAP:
        case NEED_UNWRAP_AGAIN:
          in.flip();
          app.clear();
          SSLEngineResult r = e.unwrap(in, app);
          in.compact();
          if (r.getStatus() == SSLEngineResult.Status.BUFFER_UNDERFLOW) {
            int n = s.getInputStream().read(in.array(), in.position(), in.remaining());
            if (n < 0) {
              throw new AssertionError("server closed during the handshake");
            }
            in.position(in.position() + n);
          }
          break;
        case NEED_TASK:
          e.getDelegatedTask().run();
          break;
        default:
          return s;
      }
    }
    throw new AssertionError("handshake did not finish");
  }

  /**
   * The pollers on the carriers go on yielding for a moment after their harvests come back empty,
   * then sleep: once the traffic stops, with the connection still open and its reader parked, the
   * process uses next to no CPU. A poller that never slept would keep its carrier busy all along.
   */
  @ParameterizedTest
  @ValueSource(booleans = {false, true})
  void thePollersSleepOnceTheTrafficStops(boolean tls) throws Exception {
    Mode m = tls ? Mode.VIRTUAL_TLS : Mode.VIRTUAL_PLAIN;
    setUp(m);
    Pair p = connection(m);
    int rounds = 2000;
    Call<Integer> echo = start(true, () -> {
      byte[] b = new byte[8];
      for (int i = 0; i < rounds; i++) {
        b = readFully(p.server, 8, 20000);
        if (p.server.write(b, 0, 8, 20000) != 8) {
          return i;
        }
      }
      // Parked on the open, silent connection until the test closes it.
      return p.server.read(b, 0, 1, 60000) == ParkingSocket.CLOSED ? rounds : -1;
    });
    OutputStream out = p.client.getOutputStream();
    InputStream in = p.client.getInputStream();
    byte[] msg = "12345678".getBytes(StandardCharsets.US_ASCII);
    byte[] back = new byte[8];
    for (int i = 0; i < rounds; i++) {
      out.write(msg);
      out.flush();
      assertEquals(8, in.readNBytes(back, 0, 8), "the echo ended at round " + i);
    }
    echo.awaitParked();
    Thread.sleep(500);
    OperatingSystemMXBean os = (OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean();
    long cpu0 = os.getProcessCpuTime();
    long wall0 = System.nanoTime();
    Thread.sleep(2000);
    double busy = (double) (os.getProcessCpuTime() - cpu0) / (System.nanoTime() - wall0);
    // Two carriers that never slept would make this about 2.
    assertTrue(busy < 0.5, "the idle process kept " + busy + " of a CPU busy");
    p.server.close();
    assertEquals(rounds, echo.get().intValue());
  }

  /**
   * Two thousand virtual threads parked in reads on silent connections, with two carriers: another
   * connection is still served at once, and a close of each wakes its reader.
   */
  @ParameterizedTest
  @ValueSource(booleans = {false, true})
  void twoThousandParkedReadersOnTwoCarriersLeaveRoomForAnother(boolean tls) throws Exception {
    setUp(tls ? Mode.VIRTUAL_TLS : Mode.VIRTUAL_PLAIN);
    int silent = 2000;
    long config = tls ? VtPeers.tlsConfig() : 0;
    List<ParkingSocket> servers = new ArrayList<>();
    List<Socket> clients = new ArrayList<>();
    CountDownLatch woken = new CountDownLatch(silent);
    AtomicInteger closedResults = new AtomicInteger();
    AtomicInteger parkedReads = new AtomicInteger();
    ExecutorService vts = VirtualThreads.perTaskExecutor();
    ExecutorService handshakers = Executors.newFixedThreadPool(4);
    try {
      List<Future<Socket>> pending = new ArrayList<>();
      for (int i = 0; i < silent; i++) {
        Socket raw = new Socket("127.0.0.1", listener.localPort());
        if (tls) {
          pending.add(handshakers.submit(() -> {
            SSLSocket c = (SSLSocket) VtPeers.clientContext().getSocketFactory()
                .createSocket(raw, "localhost", listener.localPort(), true);
            c.startHandshake();
            return c;
          }));
        } else {
          clients.add(raw);
        }
        ParkingSocket s = listener.accept(10000);
        servers.add(s);
        vts.execute(() -> {
          if (tls && (!s.openTls(config) || s.handshake(60000) != 0)) {
            woken.countDown();
            return;
          }
          parkedReads.incrementAndGet();
          int r = s.read(new byte[16], 0, 16, -1);
          if (r == ParkingSocket.CLOSED) {
            closedResults.incrementAndGet();
          }
          woken.countDown();
        });
      }
      for (Future<Socket> f : pending) {
        clients.add(f.get(60, TimeUnit.SECONDS));
      }
      long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
      while (parkedReads.get() < silent && System.nanoTime() < end) {
        Thread.sleep(10);
      }
      assertEquals(silent, parkedReads.get(), "readers started");
      // The one connection that talks: an echo served on a virtual thread.
      Pair talker = connection(tls ? Mode.VIRTUAL_TLS : Mode.VIRTUAL_PLAIN);
      long t0 = System.nanoTime();
      Call<Integer> echo = start(true, () -> {
        byte[] b = readFully(talker.server, 4, 20000);
        return talker.server.write(b, 0, 4, 20000);
      });
      talker.client.getOutputStream().write("ping".getBytes(StandardCharsets.US_ASCII));
      talker.client.getOutputStream().flush();
      byte[] back = new byte[4];
      InputStream in = talker.client.getInputStream();
      for (int n = 0; n < 4; ) {
        int r = in.read(back, n, 4 - n);
        assertTrue(r > 0);
        n += r;
      }
      assertEquals(4, echo.get().intValue());
      assertEquals("ping", new String(back, StandardCharsets.US_ASCII));
      long ms = (System.nanoTime() - t0) / 1_000_000;
      assertTrue(ms < 10000, "the talking connection took " + ms + " ms");
      assertEquals(silent, woken.getCount(), "a silent reader returned early");
      for (ParkingSocket s : servers) {
        s.close();
      }
      assertTrue(woken.await(60, TimeUnit.SECONDS), "readers still parked: " + woken.getCount());
      assertEquals(silent, closedResults.get());
    } finally {
      for (ParkingSocket s : servers) {
        s.close();
      }
      for (Socket c : clients) {
        c.close();
      }
      vts.shutdown();
      handshakers.shutdownNow();
    }
  }
}
