// SPDX-License-Identifier: Apache-2.0
package com.quendo.vt;

import static com.quendo.vt.VtPeers.pair;
import static com.quendo.vt.VtPeers.start;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.testing.ChildJvm;
import com.quendo.vt.VtPeers.Call;
import com.quendo.vt.VtPeers.Pair;
import java.io.BufferedReader;
import java.io.File;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Future;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.LockSupport;
import javax.net.ssl.SSLSocket;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Peers and threads that work against the parking calls: a close from another thread during each
 * kind of parked call, once and then racing the calls in a loop; a peer that resets in the middle
 * of a response; ten thousand silent connections from another process; and long timeouts, which
 * park without a timer until their deadline is near. Two carriers (see the .jvmargs).
 */
@Timeout(300)
class ParkingHostileTest {
  final List<AutoCloseable> open = new ArrayList<>();

  @AfterEach
  void tearDown() throws Exception {
    for (AutoCloseable c : open) {
      c.close();
    }
  }

  /** The kinds of call that park, each with what closing under it returns. */
  enum Kind { ACCEPT, HANDSHAKE, READ, WRITE }

  /** A listener and a connection on it, of the kind the call needs. */
  private final class Setup {
    final ParkingServerSocket listener;
    final Pair pair;
    final Socket silentTlsClient;
    final ParkingSocket handshaking;

    Setup(Kind kind, boolean tls) throws Exception {
      listener = VtPeers.listener(tls || kind == Kind.HANDSHAKE);
      open.add(listener);
      if (kind == Kind.HANDSHAKE) {
        // A client that connects and never sends its hello: the handshake parks for input.
        silentTlsClient = new Socket("127.0.0.1", listener.localPort());
        open.add(silentTlsClient);
        handshaking = listener.accept(5000);
        open.add(handshaking);
        assertTrue(handshaking.openTls(VtPeers.tlsConfig()));
        pair = null;
      } else {
        silentTlsClient = null;
        handshaking = null;
        pair = kind == Kind.ACCEPT ? null : pair(listener, tls);
        if (pair != null) {
          open.add(pair);
        }
      }
    }

    /** Runs the kind's call: its result code, or CLOSED for an accept that saw the close. */
    int call(Kind kind, byte[] big) throws Exception {
      switch (kind) {
        case ACCEPT:
          try {
            ParkingSocket s = listener.accept(60000);
            s.close();
            return 1;
          } catch (java.nio.channels.ClosedChannelException e) {
            return ParkingSocket.CLOSED;
          }
        case HANDSHAKE:
          return handshaking.handshake(60000);
        case READ:
          return pair.server.read(new byte[100], 0, 100, 60000);
        default:
          // The client never reads, so the writer fills both socket buffers and parks.
          return pair.server.write(big, 0, big.length, 60000);
      }
    }

    void close(Kind kind) {
      if (kind == Kind.ACCEPT) {
        listener.close();
      } else if (kind == Kind.HANDSHAKE) {
        handshaking.close();
      } else {
        pair.server.close();
      }
    }
  }

  @ParameterizedTest
  @CsvSource({"ACCEPT,true", "ACCEPT,false", "HANDSHAKE,true", "HANDSHAKE,false", "READ,true", "READ,false",
      "WRITE,true", "WRITE,false"})
  void aCloseFromAnotherThreadEndsEachKindOfParkedCall(Kind kind, boolean virtual) throws Exception {
    VtPeers.requireVirtualThreads();
    VtPeers.requireTlsTransfers();
    Setup s = new Setup(kind, false);
    byte[] big = new byte[64 << 20];
    Call<Integer> c = start(virtual, () -> s.call(kind, big));
    c.awaitParked();
    long t0 = System.nanoTime();
    s.close(kind);
    assertEquals(ParkingSocket.CLOSED, c.get().intValue());
    assertTrue(System.nanoTime() - t0 < TimeUnit.SECONDS.toNanos(10), "woken late");
  }

  /**
   * A close at a random moment while a reader and a writer on virtual threads move data both
   * ways: every call ends, with a count or one of the result codes, and the connection is
   * released once (the sanitizer build sees a late or double release).
   */
  @ParameterizedTest
  @ValueSource(booleans = {false, true})
  void aCloseRacesAReaderAndAWriterInALoop(boolean tls) throws Exception {
    VtPeers.requireVirtualThreads();
    if (tls) {
      VtPeers.requireTlsTransfers();
    }
    int rounds = tls ? 40 : 200;
    Set<Integer> codes = Set.of(ParkingSocket.CLOSED, ParkingSocket.END, ParkingSocket.RESET, ParkingSocket.FAIL);
    try (ParkingServerSocket listener = VtPeers.listener(tls)) {
      for (int round = 0; round < rounds; round++) {
        Pair p = pair(listener, tls);
        try {
          Socket client = p.client;
          InputStream in = client.getInputStream();
          Call<Integer> reader = start(true, () -> {
            byte[] b = new byte[4096];
            for (int i = 0; i < 100_000; i++) {
              int r = p.server.read(b, 0, b.length, 20000);
              if (r <= 0) {
                return r;
              }
            }
            return 0;
          });
          Call<Integer> writer = start(true, () -> {
            byte[] b = new byte[4096];
            for (int i = 0; i < 100_000; i++) {
              int r = p.server.write(b, 0, b.length, 20000);
              if (r != b.length) {
                return r;
              }
            }
            return 0;
          });
          // The client drains what the server writes and sends some of its own, until the close.
          Call<Integer> drain = start(false, () -> {
            byte[] b = new byte[65536];
            try {
              for (int i = 0; i < 1_000_000 && in.read(b) > 0; i++) {
                // discard
              }
            } catch (java.io.IOException e) {
              // reset or closed: the race is over
            }
            return 0;
          });
          try {
            client.getOutputStream().write(new byte[ThreadLocalRandom.current().nextInt(1, 64 << 10)]);
          } catch (java.io.IOException e) {
            // the server may have closed already
          }
          LockSupport.parkNanos(ThreadLocalRandom.current().nextLong(2_000_000L));
          p.server.close();
          int r = reader.get();
          int w = writer.get();
          assertTrue(codes.contains(r), "reader ended with " + r + " in round " + round);
          assertTrue(codes.contains(w), "writer ended with " + w + " in round " + round);
          client.close();
          drain.get();
          assertEquals(ParkingSocket.CLOSED, p.server.read(new byte[1], 0, 1, 1000));
        } finally {
          p.close();
        }
      }
    }
  }

  /**
   * A peer that resets its connection in the middle of a long response: the parked writer ends
   * with the reset (or a failure), not a hang, and so does a read after it.
   */
  @ParameterizedTest
  @ValueSource(booleans = {false, true})
  void aResetMidResponseEndsTheWriter(boolean tls) throws Exception {
    VtPeers.requireVirtualThreads();
    if (tls) {
      VtPeers.requireTlsTransfers();
    }
    ParkingServerSocket listener = VtPeers.listener(tls);
    open.add(listener);
    Socket raw = new Socket("127.0.0.1", listener.localPort());
    raw.setSoTimeout(20000);
    open.add(raw);
    ParkingSocket server = listener.accept(5000);
    open.add(server);
    Socket client = raw;
    if (tls) {
      SSLSocket c = (SSLSocket) VtPeers.clientContext().getSocketFactory()
          .createSocket(raw, "localhost", listener.localPort(), true);
      Call<Object> hs = start(false, () -> {
        c.startHandshake();
        return null;
      });
      assertTrue(server.openTls(VtPeers.tlsConfig()));
      assertEquals(0, server.handshake(10000), "server handshake");
      hs.get();
      client = c;
    }
    Pair p = new Pair(server, client);
    byte[] response = new byte[32 << 20];
    Call<Integer> writer = start(true, () -> p.server.write(response, 0, response.length, 30000));
    InputStream in = p.client.getInputStream();
    byte[] b = new byte[16384];
    for (int got = 0; got < 256 << 10; ) {
      int n = in.read(b);
      assertTrue(n > 0, "the response ended early");
      got += n;
    }
    writer.awaitParked();
    // The plain socket under a TLS client too: the reset comes without a close_notify.
    raw.setSoLinger(true, 0);
    raw.close();
    int w = writer.get();
    assertTrue(w == ParkingSocket.RESET || w == ParkingSocket.FAIL, "the writer ended with " + w);
    int r = p.server.read(b, 0, b.length, 5000);
    assertTrue(r == ParkingSocket.RESET || r == ParkingSocket.FAIL || r == ParkingSocket.END,
        "a read after the reset gave " + r);
  }

  /**
   * Ten thousand connections from another process (so that the descriptors of both ends fit the
   * limit of one process), each with a virtual thread parked in a read on two carriers: another
   * connection is served meanwhile, and when the peer process exits, every reader wakes with the
   * end of its stream.
   */
  @Test
  void tenThousandSilentConnectionsParkAndAllWakeWhenThePeerGoes() throws Exception {
    VtPeers.requireVirtualThreads();
    int count = 10_000;
    ParkingServerSocket listener = VtPeers.listener(false);
    open.add(listener);
    ExecutorService vts = VirtualThreads.perTaskExecutor();
    CountDownLatch ended = new CountDownLatch(count);
    AtomicInteger parked = new AtomicInteger();
    AtomicInteger ends = new AtomicInteger();
    List<ParkingSocket> servers = new ArrayList<>();
    Future<?> acceptor = vts.submit(() -> {
      for (int i = 0; i < count; i++) {
        ParkingSocket s = listener.accept(60000);
        synchronized (servers) {
          servers.add(s);
        }
        vts.execute(() -> {
          parked.incrementAndGet();
          int r = s.read(new byte[16], 0, 16, -1);
          if (r == ParkingSocket.END || r == ParkingSocket.RESET) {
            ends.incrementAndGet();
          }
          s.close();
          ended.countDown();
        });
      }
      return null;
    });
    List<String> cmd = ChildJvm.java();
    cmd.addAll(List.of("-cp", jarOf(IdleClients.class), IdleClients.class.getName(),
        String.valueOf(listener.localPort()), String.valueOf(count)));
    Process peer = new ProcessBuilder(cmd).redirectErrorStream(true).start();
    try {
      BufferedReader out = new BufferedReader(new InputStreamReader(peer.getInputStream(), StandardCharsets.UTF_8));
      String line = out.readLine();
      assertEquals("open " + count, line);
      acceptor.get(120, TimeUnit.SECONDS);
      long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
      while (parked.get() < count && System.nanoTime() < end) {
        Thread.sleep(10);
      }
      assertEquals(count, parked.get(), "readers started");
      // One connection that talks, served while the others are parked.
      Pair talker = pair(listener, false);
      open.add(talker);
      Call<Integer> echo = start(true, () -> {
        byte[] b = VtPeers.readFully(talker.server, 4, 20000);
        return talker.server.write(b, 0, 4, 20000);
      });
      talker.client.getOutputStream().write("ping".getBytes(StandardCharsets.US_ASCII));
      assertEquals(4, echo.get().intValue());
      assertEquals("ping", new String(talker.client.getInputStream().readNBytes(4), StandardCharsets.US_ASCII));
      assertEquals(count, ended.getCount(), "a silent reader returned early");
      peer.getOutputStream().close();
      assertTrue(peer.waitFor(60, TimeUnit.SECONDS), "the peer process did not exit");
      assertTrue(ended.await(120, TimeUnit.SECONDS), "readers still parked: " + ended.getCount());
      assertEquals(count, ends.get(), "readers that saw the end of their stream");
    } finally {
      peer.destroyForcibly();
      synchronized (servers) {
        for (ParkingSocket s : servers) {
          s.close();
        }
      }
      vts.shutdownNow();
    }
  }

  /**
   * Timeouts of a second and more park without a timer, woken near their deadline, and still end
   * on time; shorter ones park with a timer.
   */
  @ParameterizedTest
  @CsvSource({"1500,true", "1500,false", "300,true", "300,false"})
  void aTimeoutEndsTheReadOnTimeLongOrShort(long timeoutMs, boolean virtual) throws Exception {
    VtPeers.requireVirtualThreads();
    ParkingServerSocket listener = VtPeers.listener(false);
    open.add(listener);
    Pair p = pair(listener, false);
    open.add(p);
    Call<long[]> c = start(virtual, () -> {
      long t0 = System.nanoTime();
      int r = p.server.read(new byte[10], 0, 10, timeoutMs);
      return new long[] {r, (System.nanoTime() - t0) / 1_000_000};
    });
    c.awaitParked();
    // Without a poller (the portable build) every wait is a short timed sleep.
    if (timeoutMs >= 1500 && !Boolean.getBoolean("halverin.portable")) {
      assertEquals(Thread.State.WAITING, c.thread.getState(), "a long wait parks without a timer");
    }
    long[] out = c.get();
    assertEquals(ParkingSocket.TIMEOUT, out[0]);
    assertTrue(out[1] >= timeoutMs - 5 && out[1] < timeoutMs + 5000, "returned after " + out[1] + " ms");
  }

  private static String jarOf(Class<?> c) throws Exception {
    return Path.of(c.getProtectionDomain().getCodeSource().getLocation().toURI()).toString() + File.pathSeparator
        + Path.of(ParkingSocket.class.getProtectionDomain().getCodeSource().getLocation().toURI());
  }
}
