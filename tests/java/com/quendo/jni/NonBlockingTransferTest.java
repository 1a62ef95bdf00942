// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static com.quendo.jni.NativeNet.Conn;
import static com.quendo.jni.NativeNet.Listener;
import static com.quendo.jni.NativeNet.mapped;
import static com.quendo.jni.NativeNet.pattern;
import static com.quendo.jni.NativeNet.peerWrite;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.function.IntSupplier;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The reads, writes and accepts that never wait, and the shared-port listener, against real
 * loopback peers: each case is run over IPv4, IPv6 and Unix-domain connections where it applies.
 */
@Timeout(60)
class NonBlockingTransferTest {
  static final boolean PORTABLE = Boolean.getBoolean("halverin.portable");
  static final int WANT_READ = JniSocketImpl.NB_WANT_READ;
  static final int WANT_WRITE = JniSocketImpl.NB_WANT_WRITE;

  /** Repeats a non-blocking call while it reports {@code waiting}, pausing briefly: bounded. */
  static int retryWhile(int waiting, IntSupplier call) throws InterruptedException {
    int r = call.getAsInt();
    for (int i = 0; i < 5000 && r == waiting; i++) {
      Thread.sleep(1);
      r = call.getAsInt();
    }
    return r;
  }

  /**
   * Waits until {@code fd} takes output in a select manager, at most 10 s; true when it did. The
   * portable build has no manager: there the caller's next write is the test, after a pause.
   */
  static boolean awaitWritable(int fd) throws InterruptedException {
    if (PORTABLE) {
      Thread.sleep(1);
      return true;
    }
    SelectManagerJni sm = new SelectManagerJni();
    long m = sm.createNative();
    sm.initNative(m);
    try {
      if (sm.waitNative(m, fd, true, SelectManagerJni.WAIT_WRITE) == 1) return true;
      long[] out = new long[4];
      for (int i = 0; i < 100; i++) {
        int n = sm.selectNative(m, 100, out);
        if (n == 1 && (int) out[0] == fd) return true;
      }
      return false;
    } finally {
      sm.closeNative(m);
      sm.freeNative(m);
    }
  }

  @ParameterizedTest
  @ValueSource(strings = {"v4", "v6", "unix"})
  void readGivesWantReadThenTheDataThenEndOfStream(String family) throws Exception {
    try (Listener l = Listener.of(family); SocketChannel peer = l.connectPeer(); Conn c = l.accept()) {
      byte[] buf = new byte[100000];
      assertEquals(WANT_READ, JniSocketImpl.readNow(c.h, buf, 0, buf.length), "nothing sent yet");
      assertEquals(0, JniSocketImpl.readNow(c.h, buf, 0, 0), "an empty request moves nothing");
      byte[] sent = pattern(40000, 1);
      peerWrite(peer, sent);
      ByteArrayOutputStream got = new ByteArrayOutputStream();
      for (int i = 0; i < 10000 && got.size() < sent.length; i++) {
        int n = retryWhile(WANT_READ, () -> JniSocketImpl.readNow(c.h, buf, 7, buf.length - 7));
        // Many chunks in one call: it stops only when the socket runs dry (or the buffer is full).
        assertTrue(n > 0 && n <= buf.length - 7 && got.size() + n <= sent.length, "read " + n);
        got.write(buf, 7, n);
      }
      assertArrayEquals(sent, got.toByteArray());
      assertEquals(WANT_READ, JniSocketImpl.readNow(c.h, buf, 0, buf.length), "all taken");
      peer.shutdownOutput();
      assertEquals(JniSocketImpl.NB_EOF, retryWhile(WANT_READ, () -> JniSocketImpl.readNow(c.h, buf, 0, 10)));
    }
  }

  @ParameterizedTest
  @ValueSource(strings = {"v4", "v6", "unix"})
  void fullSocketGivesPartialWriteThenWantWriteThenTheRest(String family) throws Exception {
    try (Listener l = Listener.of(family); SocketChannel peer = l.connectPeer(); Conn c = l.accept()) {
      byte[] data = pattern(32 << 20, 2);
      int offered = 100000; // not a multiple of the chunk, so a short write is not a chunk boundary
      int written = 0;
      boolean partial = false;
      int r = 0;
      for (int i = 0; i < 10000 && written < data.length; i++) {
        r = JniSocketImpl.writeNow(c.h, data, written, Math.min(offered, data.length - written));
        if (r < 0) break;
        assertTrue(r > 0, "a write that takes nothing says so");
        if (r < Math.min(offered, data.length - written)) partial = true;
        written += r;
        if (partial) break;
      }
      assertTrue(partial, "the socket buffer filled before " + written + " bytes: " + r);
      // The kernel may still make room for a few more bytes; soon nothing fits.
      for (int i = 0; i < 1000 && r != WANT_WRITE; i++) {
        r = JniSocketImpl.writeNow(c.h, data, written, offered);
        assertTrue(r > 0 || r == WANT_WRITE, "write returned " + r);
        if (r > 0) written += r;
      }
      assertEquals(WANT_WRITE, r, "nothing fits");
      assertEquals(0, JniSocketImpl.writeNow(c.h, data, written, 0));

      CompletableFuture<byte[]> drained =
          CompletableFuture.supplyAsync(
              () -> {
                try {
                  return NativeNet.peerRead(peer, data.length);
                } catch (IOException e) {
                  throw new RuntimeException(e);
                }
              });
      int[] pos = {written};
      IntSupplier next = () -> JniSocketImpl.writeNow(c.h, data, pos[0], Math.min(offered, data.length - pos[0]));
      long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
      while (pos[0] < data.length) {
        assertTrue(System.nanoTime() < deadline, "stalled at " + pos[0]);
        int n = next.getAsInt();
        if (n == WANT_WRITE) {
          assertTrue(awaitWritable(c.fd()), "writable again once the peer reads");
          continue;
        }
        assertTrue(n > 0, "write returned " + n + " at " + pos[0]);
        pos[0] += n;
      }
      assertArrayEquals(data, drained.get(30, TimeUnit.SECONDS), "every byte once, in order");
    }
  }

  @Test
  void resetPeerGivesResetOnReadAndWrite() throws Exception {
    try (Listener l = Listener.tcp("127.0.0.1"); Conn c = l.acceptReset()) {
      byte[] buf = new byte[64];
      assertEquals(
          JniSocketImpl.RESULT_RESET, retryWhile(WANT_READ, () -> JniSocketImpl.readNow(c.h, buf, 0, buf.length)));
      int w = JniSocketImpl.writeNow(c.h, buf, 0, buf.length);
      assertTrue(w == JniSocketImpl.RESULT_RESET || w == JniSocketImpl.RESULT_FAIL, "write after reset: " + w);
    }
  }

  @Test
  void writeToAClosedPeerEndsWithReset() throws Exception {
    try (Listener l = Listener.tcp("127.0.0.1"); Conn c = new Conn()) {
      SocketChannel peer = l.connectPeer();
      assertTrue(c.accept(l));
      peer.close();
      byte[] data = pattern(16384, 3);
      int r = 0;
      // The first write after the peer's close may still be taken; the peer's reset ends the next.
      for (int i = 0; i < 2000 && r >= 0; i++) {
        r = JniSocketImpl.writeNow(c.h, data, 0, data.length);
        if (r >= 0) Thread.sleep(1);
      }
      assertEquals(JniSocketImpl.RESULT_RESET, r);
    }
  }

  @Test
  void refusedWithoutASocketOrWithABadRegion() throws Exception {
    byte[] buf = new byte[16];
    assertEquals(JniSocketImpl.RESULT_FAIL, JniSocketImpl.readNow(0, buf, 0, 16), "no record");
    assertEquals(JniSocketImpl.RESULT_FAIL, JniSocketImpl.writeNow(0, buf, 0, 16), "no record");
    try (Listener l = Listener.tcp("127.0.0.1"); SocketChannel peer = l.connectPeer(); Conn c = l.accept()) {
      peerWrite(peer, new byte[] {1, 2, 3});
      int[][] regions = {{-1, 4}, {0, -1}, {10, 7}, {17, 0}};
      for (int[] rg : regions) {
        String what = Arrays.toString(rg);
        assertEquals(JniSocketImpl.RESULT_FAIL, JniSocketImpl.readNow(c.h, buf, rg[0], rg[1]), what);
        assertEquals(JniSocketImpl.RESULT_FAIL, JniSocketImpl.writeNow(c.h, buf, rg[0], rg[1]), what);
      }
      assertEquals(JniSocketImpl.RESULT_FAIL, JniSocketImpl.readNow(c.h, null, 0, 1), "no array");
      assertEquals(JniSocketImpl.RESULT_FAIL, JniSocketImpl.writeNow(c.h, null, 0, 1), "no array");
      assertEquals(3, retryWhile(WANT_READ, () -> JniSocketImpl.readNow(c.h, buf, 0, 16)), "the socket untouched");
      c.sock.nativeClose(c.h);
      assertEquals(JniSocketImpl.RESULT_FAIL, JniSocketImpl.readNow(c.h, buf, 0, 16), "closed");
      assertEquals(JniSocketImpl.RESULT_FAIL, JniSocketImpl.writeNow(c.h, buf, 0, 16), "closed");
    }
    try (Listener l = Listener.tcp("127.0.0.1"); SocketChannel peer = l.connectPeer(); Conn c = l.accept()) {
      c.sock.nativeCloseFd(c.h);
      assertEquals(JniSocketImpl.RESULT_FAIL, JniSocketImpl.readNow(c.h, buf, 0, 16), "descriptor closed");
      assertEquals(JniSocketImpl.RESULT_FAIL, JniSocketImpl.writeNow(c.h, buf, 0, 16), "descriptor closed");
    }
  }

  @ParameterizedTest
  @ValueSource(strings = {"v4", "unix"})
  void acceptNowTakesWhatWaitsAndNothingElse(String family) throws Exception {
    try (Listener l = Listener.of(family); Conn c = new Conn()) {
      assertEquals(0, c.sock.acceptNow(l.ss, c.h, c.local, c.remote), "nobody waits");
      assertEquals(-1, c.fd());
      try (SocketChannel peer = l.connectPeer()) {
        int r = retryWhile(0, () -> c.sock.acceptNow(l.ss, c.h, c.local, c.remote));
        assertEquals(1, r);
        assertTrue(c.fd() >= 0);
        if (family.equals("v4")) {
          int peerPort = ((InetSocketAddress) peer.getLocalAddress()).getPort();
          assertArrayEquals(mapped(127, 0, 0, 1), c.remote);
          assertArrayEquals(mapped(127, 0, 0, 1), c.local);
          assertEquals(peerPort, c.sock.remotePort());
          assertEquals(l.port(), c.sock.localPort());
        }
        // The accepted connection is an ordinary one: the waiting read works on it.
        peerWrite(peer, new byte[] {42});
        assertArrayEquals(new byte[] {42}, c.readExactly(1));
        IllegalStateException e =
            assertThrows(IllegalStateException.class, () -> c.sock.acceptNow(l.ss, c.h, c.local, c.remote));
        assertEquals("unclosed socket in accept", e.getMessage());
      }
      c.sock.nativeClose(c.h);
      assertEquals(0, c.sock.acceptNow(l.ss, c.h, c.local, c.remote), "nobody waits again");
      // The waiting accept still waits on a listener the non-blocking one has used.
      CompletableFuture<Boolean> waiting = CompletableFuture.supplyAsync(() -> c.accept(l));
      try (SocketChannel peer = l.connectPeer()) {
        assertTrue(waiting.get(20, TimeUnit.SECONDS), "the waiting accept took the peer");
      }
      c.sock.nativeClose(c.h);
      l.close();
      assertEquals(-1, c.sock.acceptNow(l.ss, c.h, c.local, c.remote), "the listener is closed");
    }
  }

  @Test
  void sharedPortListenersBothAccept() throws Exception {
    long first = NativeNet.SERVER.bindPortShared("127.0.0.1", 0);
    assertNotEquals(0, first);
    int port = NativeNet.SERVER.getLocalPort(first);
    long second = NativeNet.SERVER.bindPortShared("127.0.0.1", port);
    assertNotEquals(0, second, "a second listener binds the shared port");
    assertEquals(port, NativeNet.SERVER.getLocalPort(second));
    long[] listeners = {first, second};
    for (long ss : listeners) NativeNet.SERVER.nativeListen(ss, 128);
    int[] accepted = new int[2];
    List<SocketChannel> peers = new ArrayList<>();
    try (Conn c = new Conn()) {
      // The kernel spreads connections by their addresses: a bounded number of
      // connects reaches both listeners.
      for (int i = 0; i < 200 && (accepted[0] == 0 || accepted[1] == 0); i++) {
        peers.add(SocketChannel.open(new InetSocketAddress("127.0.0.1", port)));
        boolean taken = false;
        for (int round = 0; round < 2000 && !taken; round++) {
          for (int k = 0; k < 2 && !taken; k++) {
            int r = c.sock.acceptNow(listeners[k], c.h, c.local, c.remote);
            assertTrue(r >= 0, "accept on listener " + k);
            if (r == 1) {
              accepted[k]++;
              taken = true;
              c.sock.nativeClose(c.h);
            }
          }
          if (!taken) Thread.sleep(1);
        }
        assertTrue(taken, "connection " + i + " was accepted by one of the listeners");
      }
    } finally {
      for (SocketChannel p : peers) p.close();
      for (long ss : listeners) NativeNet.SERVER.closeNative(ss);
    }
    assertTrue(accepted[0] > 0 && accepted[1] > 0, Arrays.toString(accepted));
  }

  @Test
  void writeNowLeavesTheRecordUsableByTheWaitingNatives() throws Exception {
    try (Listener l = Listener.tcp("127.0.0.1"); SocketChannel peer = l.connectPeer(); Conn c = l.accept()) {
      byte[] a = pattern(3000, 4);
      assertEquals(a.length, JniSocketImpl.writeNow(c.h, a, 0, a.length));
      c.writeAll(a);
      assertArrayEquals(
          ByteBuffer.allocate(6000).put(a).put(a).array(), NativeNet.peerRead(peer, 6000), "both writes, in order");
    }
  }
}
