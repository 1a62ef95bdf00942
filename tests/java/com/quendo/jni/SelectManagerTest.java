// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static com.quendo.jni.NativeNet.Conn;
import static com.quendo.jni.NativeNet.peerWrite;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.quendo.testing.KernelWait;
import java.io.IOException;
import java.nio.channels.SocketChannel;
import java.util.HashSet;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** The epoll select manager over loopback connections accepted by the natives. */
@Timeout(120)
class SelectManagerTest extends SelectManagerFixture {

  /**
   * Waits until input or the peer's close has reached {@code fd}, watched in a manager of its own:
   * the immediate check when it is there already, else the edge it raises.
   */
  void awaitArrived(int fd) {
    long probe = manager();
    try {
      if (sm.addNative(probe, fd, true) != 0) return;
      assertEquals(1, sm.selectNative(probe, 10000, new long[1]), "nothing reached fd " + fd);
    } finally {
      dispose(probe);
    }
  }

  @Test
  void portableBuildHasOnlyStubs() throws IOException {
    assumeTrue(PORTABLE);
    assertEquals(0, sm.createNative());
    sm.initNative(0);
    int fd = connection();
    assertEquals(-1, sm.addNative(1, fd, true));
    assertEquals(-1, sm.waitNative(1, fd, true, SelectManagerJni.WAIT_WRITE));
    assertEquals(-1, sm.removeNative(1, fd));
    assertEquals(-1, sm.selectNative(1, 0, new long[4]));
    sm.closeNative(0);
    sm.freeNative(0);
  }

  @Test
  void unusableManagersAndBadArgumentsGiveMinusOne() throws IOException {
    assumeFalse(PORTABLE);
    int fd = connection();
    long m = sm.createNative();
    assertEquals(-1, sm.selectNative(m, 0, new long[4]), "before init");
    assertEquals(-1, sm.addNative(m, fd, true), "before init");
    sm.initNative(m);
    assertEquals(-1, sm.addNative(m, -1, true));
    assertEquals(-1, sm.removeNative(m, -1));
    assertEquals(-1, sm.selectNative(m, 0, null));
    assertEquals(-1, sm.selectNative(m, 0, new long[0]));
    assertEquals(-2, sm.removeNative(m, fd), "never added");
    assertEquals(0, sm.selectNative(m, 0, new long[4]), "nothing ready");
    IOException dup = assertThrows(IOException.class, () -> sm.initNative(m));
    assertEquals("duplicate init for SelectManagerJni", dup.getMessage());
    assertEquals(0, sm.addNative(m, fd, true), "initialised again");
    sm.closeNative(m);
    assertEquals(-1, sm.selectNative(m, 0, new long[4]), "after close");
    assertEquals(-1, sm.addNative(m, fd, true), "after close");
    assertEquals(-1, sm.removeNative(m, fd), "after close");
    sm.closeNative(m);
    sm.freeNative(m);
    for (long zero : new long[] {0}) {
      sm.initNative(zero);
      assertEquals(-1, sm.addNative(zero, fd, true));
      assertEquals(-1, sm.removeNative(zero, fd));
      assertEquals(-1, sm.selectNative(zero, 0, new long[4]));
      sm.closeNative(zero);
      sm.freeNative(zero);
    }
  }

  @Test
  void addChecksForInputThatArrivedBeforeTheRegistration() throws Exception {
    assumeFalse(PORTABLE);
    long m = manager();
    int waiting = connection();
    peerWrite(peers.get(0), new byte[] {1});
    int idle = connection();
    int gone = connection();
    peers.get(2).close();
    awaitArrived(waiting);
    awaitArrived(gone);
    assertEquals(1, sm.addNative(m, waiting, true));
    assertEquals(0, sm.addNative(m, idle, true));
    assertEquals(-1, sm.addNative(m, gone, true));
    // Already registered: only the check runs; a second registration would be refused.
    assertEquals(0, sm.addNative(m, idle, false));
    IOException e = assertThrows(IOException.class, () -> sm.addNative(m, idle, true));
    assertEquals("failed to add EPOLL for fd=" + idle + " (errno=17)\n", e.getMessage());
    assertEquals(idle, sm.removeNative(m, idle));
    dispose(m);
  }

  @Test
  void selectReportsInputAndALaterHangUp() throws Exception {
    assumeFalse(PORTABLE);
    long m = manager();
    int fd = connection();
    assertEquals(0, sm.addNative(m, fd, true));
    long[] out = {-7, -7, -7};
    peerWrite(peers.get(0), new byte[] {5});
    assertEquals(1, sm.selectNative(m, 5000, out));
    assertEquals(fd | SelectManagerJni.READABLE, out[0]);
    assertEquals(-7, out[1], "elements after the result keep their values");
    assertEquals(0, sm.selectNative(m, 0, out), "edge-triggered: reported once");
    peers.get(0).close();
    assertEquals(1, sm.selectNative(m, 5000, out));
    assertEquals(fd, (int) out[0]);
    assertTrue((out[0] & SelectManagerJni.HANGUP) != 0, Long.toHexString(out[0]));
    assertEquals(0, out[0] >>> 34, "bits 34-63 are zero");
    dispose(m);
  }

  @Test
  void waitsForWritabilityThenForInputAgain() throws Exception {
    assumeFalse(PORTABLE);
    long m = manager();
    // Writes of this connection give up after 200 ms, so its send buffer can be filled.
    NativeNet.SERVER.nativeSetConnectionSocketTimeout(listener.ss, 200);
    int fd = connection();
    Conn c = conns.get(0);
    assertEquals(1, sm.waitNative(m, fd, true, SelectManagerJni.WAIT_WRITE), "room at once");
    assertEquals(-1, sm.waitNative(m, fd, false, 7), "no such direction");
    byte[] chunk = new byte[65536];
    int r = 0;
    for (int i = 0; i < 1000 && r >= 0; i++) r = c.sock.writeNative(c.h, chunk, 0, chunk.length);
    assertEquals(-4, r, "the send buffer is full");
    long[] out = new long[4];
    assertEquals(0, sm.waitNative(m, fd, false, SelectManagerJni.WAIT_WRITE));
    assertEquals(0, sm.selectNative(m, 100, out));
    // The peer reads everything: the connection takes output again and is reported.
    SocketChannel peer = peers.get(0);
    peer.configureBlocking(false);
    java.nio.ByteBuffer sink = java.nio.ByteBuffer.allocate(1 << 20);
    int reported = 0;
    for (long end = System.currentTimeMillis() + 5000; reported == 0 && System.currentTimeMillis() < end; ) {
      sink.clear();
      peer.read(sink);
      reported = sm.selectNative(m, 10, out);
    }
    assertEquals(1, reported);
    assertEquals(fd, (int) out[0]);
    // Back to waiting for input: output room alone is not reported any more.
    assertEquals(0, sm.waitNative(m, fd, false, SelectManagerJni.WAIT_READ));
    for (int i = 0; i < 20; i++) {
      sink.clear();
      peer.read(sink);
    }
    assertEquals(0, sm.selectNative(m, 100, out));
    peer.configureBlocking(true);
    peerWrite(peer, new byte[] {9});
    assertEquals(1, sm.selectNative(m, 5000, out));
    assertEquals(fd | SelectManagerJni.READABLE, out[0]);
    dispose(m);
  }

  @Test
  void smallArrayTakesAtMostItsLengthAndTheNextSelectTheRest() throws Exception {
    assumeFalse(PORTABLE);
    long m = manager();
    Set<Integer> expected = new HashSet<>();
    for (int i = 0; i < 5; i++) {
      int fd = connection();
      expected.add(fd);
      assertEquals(0, sm.addNative(m, fd, true));
    }
    for (SocketChannel p : peers) peerWrite(p, new byte[] {1});
    for (int fd : expected) awaitArrived(fd);
    long[] three = new long[3];
    assertEquals(3, sm.selectNative(m, 5000, three));
    Set<Integer> seen = new HashSet<>();
    for (long e : three) seen.add((int) e);
    assertEquals(2, sm.selectNative(m, 5000, three));
    seen.add((int) three[0]);
    seen.add((int) three[1]);
    assertEquals(expected, seen);
    dispose(m);
  }

  @Test
  void closeWakesASelectInProgress() throws Exception {
    assumeFalse(PORTABLE);
    long m = manager();
    assertEquals(0, sm.addNative(m, connection(), true));
    String name = KernelWait.threadName("select");
    CompletableFuture<Integer> select = new CompletableFuture<>();
    Thread selecting = new Thread(() -> select.complete(sm.selectNative(m, 60000, new long[8])), name);
    selecting.start();
    // The close must find the select waiting in the kernel, or nothing is woken.
    assertTrue(KernelWait.awaitSleeping(name, 20, "ep_poll", "epoll_wait"), "the select never waited");
    sm.closeNative(m);
    assertEquals(-1, select.get(20, TimeUnit.SECONDS));
    sm.freeNative(m);
  }

  @Test
  void thousandsOfParkedConnectionsAreWoken() throws Exception {
    assumeFalse(PORTABLE);
    final int count = 2000;
    long m = manager();
    Set<Integer> parked = new HashSet<>();
    for (int i = 0; i < count; i++) {
      int fd = connection();
      parked.add(fd);
      assertEquals(0, sm.addNative(m, fd, true));
    }
    CompletableFuture<Void> writers =
        CompletableFuture.runAsync(
            () -> {
              try {
                for (SocketChannel p : peers) peerWrite(p, new byte[] {9});
              } catch (IOException e) {
                throw new RuntimeException(e);
              }
            });
    Set<Integer> woken = new HashSet<>();
    long[] out = new long[4096];
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
    for (int round = 0; round < 10000 && woken.size() < count && System.nanoTime() < deadline; round++) {
      int n = sm.selectNative(m, 1000, out);
      assertTrue(n >= 0 && n <= 1024, "at most 1024 per select: " + n);
      for (int i = 0; i < n; i++) {
        assertTrue((out[i] & SelectManagerJni.READABLE) != 0);
        woken.add((int) out[i]);
      }
    }
    writers.get(30, TimeUnit.SECONDS);
    assertEquals(parked, woken);
    // Re-parking a registered descriptor only checks for waiting input.
    for (int i = 0; i < count; i++) assertEquals(1, sm.addNative(m, conns.get(i).fd(), false));
    dispose(m);
  }
}
