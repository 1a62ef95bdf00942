// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static com.quendo.jni.NativeNet.Conn;
import static com.quendo.jni.NativeNet.Listener;
import static com.quendo.jni.NativeNet.SERVER;
import static com.quendo.jni.NativeNet.pattern;
import static com.quendo.jni.NativeNet.peerRead;
import static com.quendo.jni.NativeNet.peerWrite;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import com.quendo.testing.Descriptors;
import com.quendo.testing.KernelWait;
import java.io.IOException;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Random;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The plain socket natives under load and abuse: closes racing blocked calls,
 * a listener closed under an accept storm, thousands of short connections, and
 * the select manager with adds, removes, selects and peers closing at once.
 * Every loop is bounded in count and time; the class leaves no descriptor open.
 */
@Timeout(120)
class StressTest {
  static final boolean PORTABLE = Boolean.getBoolean("halverin.portable");
  static int descriptorsBefore;

  @BeforeAll
  static void countDescriptors() {
    descriptorsBefore = Descriptors.baseline();
  }

  @AfterAll
  static void noDescriptorLeft() throws InterruptedException {
    Descriptors.assertBackTo(descriptorsBefore);
  }

  // A blocked read or write returns once another thread closes its connection,
  // long before its own timeout, and the record can then be freed.
  @ParameterizedTest
  @ValueSource(strings = {"read v4", "read v6", "read unix", "write v4", "write v6", "write unix"})
  void closeReleasesAThreadBlockedInTheConnection(String kind) throws Exception {
    String[] k = kind.split(" ");
    boolean write = k[0].equals("write");
    try (Listener l = Listener.of(k[1])) {
      SERVER.nativeSetConnectionSocketTimeout(l.ss, 60000);
      SocketChannel peer = l.connectPeer();
      Conn c = l.accept();
      String name = KernelWait.threadName("blocked");
      ExecutorService pool = Executors.newSingleThreadExecutor(r -> new Thread(r, name));
      CountDownLatch started = new CountDownLatch(1);
      Future<Integer> blocked =
          pool.submit(
              () -> {
                started.countDown();
                if (!write) return c.sock.readNative(c.h, new byte[4096], 0, 4096, 60000);
                // The peer reads nothing: the socket buffers fill and the write waits.
                byte[] big = new byte[32 << 20];
                return c.sock.writeNative(c.h, big, 0, big.length);
              });
      try {
        assertTrue(started.await(10, TimeUnit.SECONDS));
        // The close must find the call waiting for its socket, or it wakes nothing.
        assertTrue(KernelWait.awaitSleeping(name, 20, KernelWait.SOCKET_WAITS), kind + " never blocked");
        long t0 = System.nanoTime();
        c.sock.nativeClose(c.h);
        int r = blocked.get(20, TimeUnit.SECONDS);
        long ms = (System.nanoTime() - t0) / 1_000_000;
        assertTrue(ms < 15000, kind + " stayed blocked " + ms + " ms after the close");
        assertTrue(r < 32 << 20, kind + " reported everything done: " + r);
      } finally {
        peer.close();
        pool.shutdown();
        assertTrue(pool.awaitTermination(70, TimeUnit.SECONDS));
        c.close();
      }
    }
  }

  @Test
  void listenerClosedUnderAnAcceptStorm() throws Exception {
    Listener l = Listener.tcp("127.0.0.1");
    int port = l.port();
    final int acceptors = 4;
    final int clients = 6;
    AtomicBoolean stop = new AtomicBoolean();
    AtomicInteger accepted = new AtomicInteger();
    ExecutorService pool = Executors.newFixedThreadPool(acceptors + clients);
    List<Future<?>> acceptLoops = new ArrayList<>();
    for (int i = 0; i < acceptors; i++) {
      acceptLoops.add(
          pool.submit(
              () -> {
                // Bounded: at most 100000 accepts; a closed listener ends the loop.
                for (int n = 0; n < 100000; n++) {
                  try (Conn c = new Conn()) {
                    if (!c.accept(l)) return null;
                    accepted.incrementAndGet();
                  }
                }
                return null;
              }));
    }
    for (int i = 0; i < clients; i++) {
      pool.submit(
          () -> {
            for (int n = 0; n < 100000 && !stop.get(); n++) {
              try (Socket s = new Socket()) {
                s.connect(new InetSocketAddress("127.0.0.1", port), 2000);
              } catch (IOException expected) {
                // refused once the listener is gone
              }
            }
            return null;
          });
    }
    long until = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
    while (accepted.get() < 500 && System.nanoTime() < until) Thread.sleep(10);
    assertTrue(accepted.get() > 0, "the storm got no connection through");
    l.close();
    for (Future<?> f : acceptLoops) f.get(20, TimeUnit.SECONDS);
    stop.set(true);
    pool.shutdown();
    assertTrue(pool.awaitTermination(20, TimeUnit.SECONDS), "a thread stayed blocked");
  }

  @ParameterizedTest
  @ValueSource(strings = {"v4", "unix"})
  void thousandsOfShortConnections(String family) throws Exception {
    final int total = 3000;
    final int workers = 4;
    try (Listener l = Listener.of(family)) {
      ExecutorService pool = Executors.newFixedThreadPool(workers * 2);
      List<Future<?>> done = new ArrayList<>();
      for (int w = 0; w < workers; w++) {
        final int seed = w;
        done.add(
            pool.submit(
                () -> {
                  for (int i = 0; i < total / workers; i++) {
                    try (Conn c = l.accept()) {
                      byte[] got = c.readExactly(16);
                      c.writeAll(got);
                    }
                  }
                  return null;
                }));
        done.add(
            pool.submit(
                () -> {
                  for (int i = 0; i < total / workers; i++) {
                    try (SocketChannel peer = l.connectPeer()) {
                      byte[] data = pattern(16, seed * 100000 + i);
                      peerWrite(peer, data);
                      assertArrayEquals(data, peerRead(peer, 16));
                    }
                  }
                  return null;
                }));
      }
      for (Future<?> f : done) f.get(90, TimeUnit.SECONDS);
      pool.shutdown();
    }
  }

  // The selecting thread, a thread adding and removing descriptors and peers
  // that write or close at random, all at once; then the manager is closed
  // while it may still hold entries.
  @Test
  void selectManagerUnderConcurrentAddRemoveSelectAndClose() throws Exception {
    assumeFalse(PORTABLE);
    SelectManagerJni sm = new SelectManagerJni();
    long m = sm.createNative();
    assertTrue(m != 0);
    final int pairs = 64;
    try (Listener l = Listener.tcp("127.0.0.1")) {
      List<SocketChannel> peers = new ArrayList<>();
      List<Conn> conns = new ArrayList<>();
      Set<Integer> fds = new HashSet<>();
      for (int i = 0; i < pairs; i++) {
        peers.add(l.connectPeer());
        Conn c = l.accept();
        conns.add(c);
        fds.add(c.fd());
      }
      AtomicBoolean stop = new AtomicBoolean();
      Set<Integer> reported = ConcurrentHashMap.newKeySet();
      AtomicInteger selects = new AtomicInteger();
      CountDownLatch ready = new CountDownLatch(1);
      ExecutorService pool = Executors.newFixedThreadPool(3);
      Future<?> selector =
          pool.submit(
              () -> {
                sm.initNative(m);
                ready.countDown();
                long[] out = new long[pairs];
                for (int n = 0; n < 200000 && !stop.get(); n++) {
                  int k = sm.selectNative(m, 20, out);
                  selects.incrementAndGet();
                  if (k < 0) break;
                  for (int i = 0; i < k; i++) reported.add((int) out[i]);
                }
                return null;
              });
      assertTrue(ready.await(10, TimeUnit.SECONDS));
      Future<?> churn =
          pool.submit(
              () -> {
                Random r = new Random(7);
                // Only this thread adds, so a descriptor marked absent is absent.
                boolean[] added = new boolean[pairs];
                for (int n = 0; n < 5000 && !stop.get(); n++) {
                  int i = r.nextInt(pairs);
                  int fd = conns.get(i).fd();
                  if (!added[i]) {
                    sm.addNative(m, fd, r.nextBoolean());
                    added[i] = true;
                  } else {
                    sm.removeNative(m, fd);
                    added[i] = false;
                  }
                }
                return null;
              });
      Future<?> peerChaos =
          pool.submit(
              () -> {
                Random r = new Random(11);
                for (int n = 0; n < 400 && !stop.get(); n++) {
                  SocketChannel p = peers.get(r.nextInt(pairs));
                  if (!p.isOpen()) continue;
                  if (r.nextInt(4) == 0) {
                    p.close();
                  } else {
                    peerWrite(p, new byte[] {(byte) n});
                  }
                  Thread.sleep(1);
                }
                return null;
              });
      try {
        churn.get(60, TimeUnit.SECONDS);
        peerChaos.get(60, TimeUnit.SECONDS);
      } finally {
        stop.set(true);
        selector.get(20, TimeUnit.SECONDS);
        sm.closeNative(m);
        sm.freeNative(m);
        pool.shutdown();
        for (Conn c : conns) c.close();
        for (SocketChannel p : peers) p.close();
      }
      assertTrue(selects.get() > 0);
      // Only descriptors that were added come back.
      for (int fd : reported) assertTrue(fds.contains(fd), "unknown descriptor " + fd);
    }
  }
}
