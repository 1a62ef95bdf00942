// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static com.quendo.jni.NativeNet.peerWrite;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.channels.Pipe;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * Registrations without the readiness check (armNative), the result codes by which the
 * registering natives report a refusal without an exception, and closes from another thread
 * while calls are inside the manager.
 */
@Timeout(180)
class SelectManagerArmTest extends SelectManagerFixture {

  @Test
  void portableBuildRefusesEveryArming() throws IOException {
    assumeTrue(PORTABLE);
    int fd = connection();
    for (long h : new long[] {0, 1}) {
      assertEquals(-1, sm.armNative(h, fd, true, SelectManagerJni.WAIT_READ));
      assertEquals(-1, sm.armNative(h, fd, false, SelectManagerJni.WAIT_WRITE));
    }
  }

  /** One refusal case: the call, and the result it must give without raising. */
  interface Registration {
    int call(long m, int fd);
  }

  @Test
  void refusalsAreResultsAndRaiseNothing() throws IOException {
    assumeFalse(PORTABLE);
    long m = manager();
    int fd = connection();
    int other = connection();
    assertEquals(0, sm.armNative(m, other, true, SelectManagerJni.WAIT_READ));
    Object[][] cases = {
      {"arm a descriptor never registered", SelectManagerJni.REFUSED,
        (Registration) (h, d) -> sm.armNative(h, d, false, SelectManagerJni.WAIT_READ)},
      {"wait on a descriptor never registered", SelectManagerJni.REFUSED,
        (Registration) (h, d) -> sm.waitNative(h, d, false, SelectManagerJni.WAIT_WRITE)},
      {"arm a registered descriptor as new", SelectManagerJni.REFUSED,
        (Registration) (h, d) -> sm.armNative(h, other, true, SelectManagerJni.WAIT_READ)},
      {"wait on a registered descriptor as new", SelectManagerJni.REFUSED,
        (Registration) (h, d) -> sm.waitNative(h, other, true, SelectManagerJni.WAIT_READ)},
      {"arm a closed descriptor", SelectManagerJni.REFUSED,
        (Registration) (h, d) -> sm.armNative(h, Integer.MAX_VALUE, true, SelectManagerJni.WAIT_READ)},
      {"arm for no such direction", -1, (Registration) (h, d) -> sm.armNative(h, d, true, 7)},
      {"arm a negative descriptor", -1,
        (Registration) (h, d) -> sm.armNative(h, -1, true, SelectManagerJni.WAIT_READ)},
      {"arm through handle 0", -1,
        (Registration) (h, d) -> sm.armNative(0, d, true, SelectManagerJni.WAIT_READ)},
    };
    for (Object[] c : cases) {
      int r;
      try {
        r = ((Registration) c[2]).call(m, fd);
      } catch (RuntimeException e) {
        fail(c[0] + " raised " + e);
        return;
      }
      assertEquals((int) c[1], r, (String) c[0]);
    }
    // The refusals left the descriptor unregistered: registering it now works.
    assertEquals(0, sm.armNative(m, fd, true, SelectManagerJni.WAIT_READ));
    dispose(m);
    assertEquals(-1, sm.armNative(manager(), -5, true, SelectManagerJni.WAIT_READ));
  }

  @Test
  void readinessBeforeTheRegistrationIsReportedByTheNextSelect() throws Exception {
    assumeFalse(PORTABLE);
    long m = manager();
    int waiting = connection();
    int idle = connection();
    int writable = connection();
    peerWrite(peers.get(0), new byte[] {1});
    for (int i = 0; i < 500 && !hasInput(waiting); i++) Thread.sleep(10);
    assertEquals(0, sm.armNative(m, waiting, true, SelectManagerJni.WAIT_READ));
    assertEquals(0, sm.armNative(m, idle, true, SelectManagerJni.WAIT_READ));
    assertEquals(0, sm.armNative(m, writable, true, SelectManagerJni.WAIT_WRITE));
    long[] out = new long[8];
    List<Long> seen = new ArrayList<>();
    for (int round = 0; round < 50 && seen.size() < 2; round++) {
      int n = sm.selectNative(m, 100, out);
      for (int i = 0; i < n; i++) seen.add(out[i]);
    }
    assertTrue(seen.contains(waiting | SelectManagerJni.READABLE), seen.toString());
    assertTrue(seen.stream().anyMatch(e -> (int) (long) e == writable), seen.toString());
    assertTrue(seen.stream().noneMatch(e -> (int) (long) e == idle), seen.toString());
    // Changing the registration back to input looks at the descriptor again.
    assertEquals(0, sm.armNative(m, waiting, false, SelectManagerJni.WAIT_READ));
    assertEquals(1, sm.selectNative(m, 5000, out));
    assertEquals(waiting | SelectManagerJni.READABLE, out[0]);
    dispose(m);
  }

  private boolean hasInput(int fd) {
    long probe = manager();
    try {
      return sm.addNative(probe, fd, true) == 1;
    } finally {
      dispose(probe);
    }
  }

  /**
   * closeNative from another thread while one thread selects and another arms and checks: every
   * call ends (the select is woken), each reports the close by -1 from then on, and none works on
   * an epoll descriptor that the close handed back to the system, which descriptors opened right
   * after the close would take over (a registration with one of them is refused by the kernel).
   */
  @Test
  void closeFromAnotherThreadDuringSelectsAndRegistrations() throws Exception {
    assumeFalse(PORTABLE);
    int fd = connection();
    long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
    for (int round = 0; round < 150 && System.nanoTime() < end; round++) {
      long m = manager();
      assertEquals(0, sm.armNative(m, fd, true, SelectManagerJni.WAIT_READ));
      AtomicReference<String> wrong = new AtomicReference<>();
      CompletableFuture<Void> selecting = CompletableFuture.runAsync(() -> {
        long[] out = new long[4];
        for (int i = 0; i < 100000; i++) {
          int n = sm.selectNative(m, 1000, out);
          if (n == -1) return;
          if (n < 0) wrong.compareAndSet(null, "select gave " + n);
        }
        wrong.compareAndSet(null, "the select never saw the close");
      });
      CompletableFuture<Void> arming = CompletableFuture.runAsync(() -> {
        int closedAt = -1;
        for (int i = 0; i < 100000; i++) {
          int a = sm.armNative(m, fd, false, (i & 1) == 0 ? SelectManagerJni.WAIT_WRITE : SelectManagerJni.WAIT_READ);
          int w = sm.waitNative(m, fd, false, SelectManagerJni.WAIT_READ);
          int add;
          try {
            add = sm.addNative(m, fd, false);
          } catch (RuntimeException e) {
            wrong.compareAndSet(null, "addNative raised " + e);
            return;
          }
          if (a == SelectManagerJni.REFUSED || w == SelectManagerJni.REFUSED) {
            wrong.compareAndSet(null, "a registration was refused: arm " + a + ", wait " + w);
            return;
          }
          if (a == -1 && closedAt < 0) closedAt = i;
          if (closedAt >= 0 && (a != -1 || w != -1 || add != -1)) {
            wrong.compareAndSet(null, "after the close: arm " + a + ", wait " + w + ", add " + add);
            return;
          }
          if (closedAt >= 0 && i - closedAt >= 3) return;
        }
        wrong.compareAndSet(null, "the registrations never saw the close");
      });
      for (int spin = 0; spin < (round % 7) * 200; spin++) Thread.onSpinWait();
      sm.closeNative(m);
      List<Pipe> taken = new ArrayList<>();
      for (int i = 0; i < 3; i++) taken.add(Pipe.open());
      try {
        selecting.get(30, TimeUnit.SECONDS);
        arming.get(30, TimeUnit.SECONDS);
      } finally {
        for (Pipe p : taken) {
          p.source().close();
          p.sink().close();
        }
      }
      if (wrong.get() != null) fail("round " + round + ": " + wrong.get());
      assertEquals(-1, sm.selectNative(m, 0, new long[4]));
      sm.closeNative(m);
      sm.freeNative(m);
    }
  }
}
