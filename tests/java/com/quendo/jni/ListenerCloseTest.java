// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static com.quendo.jni.NativeNet.Conn;
import static com.quendo.jni.NativeNet.Listener;
import static com.quendo.jni.NativeNet.pattern;
import static com.quendo.jni.NativeNet.peerRead;
import static com.quendo.jni.NativeNet.peerWrite;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.testing.KernelWait;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Closing a listener: every accepting thread returns, and connections accepted
 * from it keep working (the sanitizer build checks that nothing touches freed memory).
 */
@Timeout(60)
class ListenerCloseTest {
  @ParameterizedTest
  @ValueSource(strings = {"v4", "v6", "unix"})
  void everyAcceptingThreadReturnsWhenTheListenerCloses(String family) throws Exception {
    final int threads = 6;
    Listener l = Listener.of(family);
    List<String> names = new ArrayList<>();
    for (int i = 0; i < threads; i++) names.add(KernelWait.threadName("acc" + i));
    AtomicInteger next = new AtomicInteger();
    ExecutorService pool = Executors.newFixedThreadPool(threads, r -> new Thread(r, names.get(next.getAndIncrement())));
    List<Future<Boolean>> results = new ArrayList<>();
    for (int i = 0; i < threads; i++) {
      results.add(
          pool.submit(
              () -> {
                try (Conn c = new Conn()) {
                  boolean accepted = c.accept(l);
                  // A thread woken by a wake-up connection gets a peer that has gone.
                  if (accepted) assertEquals(-1, c.sock.readNative(c.h, new byte[8], 0, 8, 2000));
                  return accepted;
                }
              }));
    }
    // The race is only exercised when every thread is blocked in the kernel's
    // accept at the moment of the close.
    for (String name : names) {
      assertTrue(
          KernelWait.awaitSleeping(name, 20, "inet_csk_accept", "__skb_wait_for_more_packets"),
          name + " never blocked in accept");
    }
    l.close();
    pool.shutdown();
    assertTrue(pool.awaitTermination(20, TimeUnit.SECONDS), "an accepting thread stayed blocked");
    for (Future<Boolean> f : results) f.get(); // rethrows a failed assertion of a thread
  }

  @ParameterizedTest
  @ValueSource(strings = {"v4", "unix"})
  void connectionsOutliveTheirClosedListener(String family) throws Exception {
    Listener l = Listener.of(family);
    List<SocketChannel> peers = new ArrayList<>();
    List<Conn> conns = new ArrayList<>();
    for (int i = 0; i < 3; i++) {
      peers.add(l.connectPeer());
      conns.add(l.accept());
    }
    l.close();
    for (int i = 0; i < 3; i++) {
      Conn c = conns.get(i);
      byte[] data = pattern(5000, i);
      peerWrite(peers.get(i), data);
      assertArrayEquals(data, c.readExactly(data.length));
      c.writeAll(data);
      assertArrayEquals(data, peerRead(peers.get(i), data.length));
      // The record still refers to the closed listener, which accepts nothing more.
      c.sock.nativeClose(c.h);
      assertFalse(c.sock.nativeAccept(l.ss, c.h, c.local, c.remote));
      c.close();
      peers.get(i).close();
    }
  }
}
