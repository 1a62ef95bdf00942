// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.jni.JniSocketImpl;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.LockSupport;
import javax.net.ssl.SSLSocket;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * A TLS connection closed by one thread while another is inside a call on it: the call wakes and
 * returns end of stream or failure, without waiting for its timeout, and nothing is used after it
 * was freed (the sanitizer build runs this too). Each round closes after a random delay of 0 to 2
 * ms, so the close lands before, during and after the call's wait.
 */
class TlsCloseRaceTest {
  private static final int ROUNDS = Integer.getInteger("rounds", 3000);
  private static final long BUDGET_MS = Long.getLong("race.ms", 15000);
  // Far beyond any round: a call still inside after it was not woken.
  private static final int CALL_TIMEOUT_MS = 60000;
  private static final int WOKEN_WITHIN_S = 15;
  private static final int MIN_ROUNDS = Math.min(ROUNDS, 100);

  private static ExecutorService pool;
  private static long config;
  private static final int WORKERS = 4;
  private static byte[] helloStart;

  @BeforeAll
  static void setUp() throws Exception {
    pool = Executors.newCachedThreadPool();
    config = TlsPeers.serverConfig();
    // The first bytes of a real ClientHello: a handshake that has begun and waits for the rest.
    try (ServerSocket capture = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
      Future<?> hello = pool.submit(() -> {
        try (Socket s = TlsPeers.jdkClient().getSocketFactory().createSocket(InetAddress.getLoopbackAddress(),
            capture.getLocalPort())) {
          s.setSoTimeout(2000);
          ((SSLSocket) s).startHandshake();
        }
        return null;
      });
      try (Socket s = capture.accept()) {
        byte[] buf = new byte[4096];
        int n = s.getInputStream().read(buf);
        assertTrue(n > 100, "hello of " + n);
        helloStart = Arrays.copyOf(buf, n / 2);
      }
      try {
        hello.get(10, TimeUnit.SECONDS);
      } catch (Exception e) {
        // the client gave up, as it should
      }
    }
  }

  @AfterAll
  static void tearDown() {
    pool.shutdownNow();
  }

  /** Where thread A is when thread B closes. */
  enum Call {
    READ,
    WRITE,
    READ_NOW,
    WRITE_NOW,
    HANDSHAKE_STEP,
    FIRST_READ_HANDSHAKE,
    OPEN_CLIENT,
  }

  /** One round's connection: the server record (or the client one for OPEN_CLIENT) and its peer. */
  private static final class Round implements AutoCloseable {
    final TlsPeers.Listener listener;
    final JniSocketImpl sock = new JniSocketImpl();
    final long h = sock.nativeAllocate();
    Socket peer;
    Socket stalled;

    Round(TlsPeers.Listener listener) {
      this.listener = listener;
    }

    @Override
    public void close() throws Exception {
      sock.nativeClose(h);
      sock.nativeFree(h);
      if (peer != null) {
        peer.close();
      }
      if (stalled != null) {
        stalled.close();
      }
    }
  }

  private static void acceptTls(Round r) {
    assertTrue(r.sock.nativeAccept(r.listener.ss, r.h, null, null), "accept");
    assertEquals(r.h, OpenSSLFactory.open(r.h, config));
  }

  /** An established TLS connection whose JDK client reads and sends nothing. */
  private static void established(Round r) throws Exception {
    Socket raw = new Socket(InetAddress.getLoopbackAddress(), r.listener.port());
    raw.setTcpNoDelay(true);
    acceptTls(r);
    SSLSocket tls = (SSLSocket) TlsPeers.jdkClient().getSocketFactory().createSocket(raw, "localhost",
        r.listener.port(), true);
    r.peer = tls;
    Future<?> hs = pool.submit(() -> {
      tls.startHandshake();
      return null;
    });
    byte[] none = new byte[1];
    int step;
    long end = System.currentTimeMillis() + 10000;
    while ((step = OpenSSLFactory.handshakeStep(r.h)) != OpenSSLFactory.HANDSHAKE_DONE
        && step != OpenSSLFactory.HANDSHAKE_FAILED && System.currentTimeMillis() < end) {
      LockSupport.parkNanos(50000);
    }
    assertEquals(OpenSSLFactory.HANDSHAKE_DONE, step);
    hs.get(10, TimeUnit.SECONDS);
    assertEquals(JniSocketImpl.NB_WANT_READ, OpenSSLFactory.readNow(r.h, none, 0, 1));
  }

  /** A connection whose peer sent half a ClientHello and stalls. */
  private static void halfHello(Round r) throws Exception {
    r.peer = new Socket(InetAddress.getLoopbackAddress(), r.listener.port());
    acceptTls(r);
    r.peer.getOutputStream().write(helloStart);
    r.peer.getOutputStream().flush();
  }

  /** A client record connected to a server that accepts and never answers. */
  private static void stalledServer(Round r, ServerSocket server) throws Exception {
    assertTrue(r.sock.nativeConnect(r.h, "127.0.0.1", server.getLocalPort()), "connect");
    r.stalled = server.accept();
  }

  private static int loopNow(Round r, boolean write, byte[] buf) {
    for (int i = 0; i < 10_000_000; i++) {
      int n = write ? OpenSSLFactory.writeNow(r.h, buf, 0, buf.length) : OpenSSLFactory.readNow(r.h, buf, 0, buf.length);
      if (n < 0 && n != JniSocketImpl.NB_WANT_READ && n != JniSocketImpl.NB_WANT_WRITE) {
        return n;
      }
    }
    return 0;
  }

  /** Thread A's call; its result for the round's check. */
  private static long call(Call c, Round r) {
    byte[] buf = new byte[c == Call.WRITE ? 8 << 20 : 16384];
    switch (c) {
      case READ:
      case FIRST_READ_HANDSHAKE:
        return r.sock.readNative(r.h, buf, 0, buf.length, CALL_TIMEOUT_MS);
      case WRITE:
        return r.sock.writeNative(r.h, buf, 0, buf.length);
      case READ_NOW:
        return loopNow(r, false, buf);
      case WRITE_NOW:
        return loopNow(r, true, buf);
      case HANDSHAKE_STEP:
        for (int i = 0; i < 10_000_000; i++) {
          int s = OpenSSLFactory.handshakeStep(r.h);
          if (s == OpenSSLFactory.HANDSHAKE_FAILED || s == OpenSSLFactory.HANDSHAKE_DONE) {
            return s;
          }
        }
        return 0;
      case OPEN_CLIENT:
        return OpenSSLClientFactory.openClient(r.h, "localhost", null);
      default:
        throw new AssertionError(c);
    }
  }

  private static boolean ended(Call c, long result) {
    switch (c) {
      case OPEN_CLIENT:
        return result == 0;
      case HANDSHAKE_STEP:
        return result == OpenSSLFactory.HANDSHAKE_FAILED;
      default:
        // End of stream or a failure; a timeout would mean the call was not woken.
        return result < 0 && result != JniSocketImpl.RESULT_TIMEOUT && result != JniSocketImpl.NB_WANT_READ
            && result != JniSocketImpl.NB_WANT_WRITE;
    }
  }

  /** Rounds of one worker, on a listener of its own so that accepts pair with their peers. */
  private static void rounds(Call c, AtomicInteger done, long end, List<String> odd) throws Exception {
    try (TlsPeers.Listener listener = new TlsPeers.Listener(config);
        ServerSocket stall = new ServerSocket(0, 64, InetAddress.getLoopbackAddress())) {
      TlsPeers.SERVER.nativeSetConnectionSocketTimeout(listener.ss, CALL_TIMEOUT_MS);
      TlsPeers.SERVER.nativeSetTcpNoDelay(listener.ss, true);
      ExecutorService caller = Executors.newSingleThreadExecutor();
      try {
        // A loaded machine gets more time for the fewest rounds that show anything.
        long hardEnd = end + 10 * BUDGET_MS;
        for (int round = 0; done.get() < ROUNDS
            && (System.currentTimeMillis() < end || (done.get() < MIN_ROUNDS && System.currentTimeMillis() < hardEnd));
            round++) {
          try (Round r = new Round(listener)) {
            switch (c) {
              case HANDSHAKE_STEP:
              case FIRST_READ_HANDSHAKE:
                halfHello(r);
                break;
              case OPEN_CLIENT:
                stalledServer(r, stall);
                break;
              default:
                established(r);
                break;
            }
            Future<Long> a = caller.submit(() -> call(c, r));
            // Now and then the call is surely blocked by the time of the close.
            long delay = round % 20 == 19 ? 20_000_000L : ThreadLocalRandom.current().nextLong(2_000_000L);
            LockSupport.parkNanos(delay);
            r.sock.nativeClose(r.h);
            long result;
            try {
              result = a.get(WOKEN_WITHIN_S, TimeUnit.SECONDS);
            } catch (TimeoutException e) {
              odd.add("round " + round + " still inside its call after the close");
              return;
            }
            if (!ended(c, result)) {
              odd.add("round " + round + ": " + result);
            }
            assertEquals(-1, r.sock.getNativeFd(r.h), "closed");
          }
          done.incrementAndGet();
        }
      } finally {
        caller.shutdownNow();
      }
    }
  }

  @ParameterizedTest
  @EnumSource(Call.class)
  void aCloseFromAnotherThreadWakesTheCall(Call c) throws Exception {
    AtomicInteger done = new AtomicInteger();
    long end = System.currentTimeMillis() + BUDGET_MS;
    List<String> odd = Collections.synchronizedList(new ArrayList<>());
    List<Future<?>> workers = new ArrayList<>();
    for (int i = 0; i < WORKERS; i++) {
      workers.add(pool.submit(() -> {
        rounds(c, done, end, odd);
        return null;
      }));
    }
    for (Future<?> w : workers) {
      w.get(11 * BUDGET_MS + 60000, TimeUnit.MILLISECONDS);
    }
    int rounds = done.get();
    System.out.println(c + ": " + rounds + " rounds");
    assertTrue(odd.isEmpty(), c + ": " + odd.size() + " rounds ended otherwise: "
        + odd.subList(0, Math.min(10, odd.size())));
    assertTrue(rounds >= MIN_ROUNDS, c + ": only " + rounds + " rounds");
  }
}
