// SPDX-License-Identifier: Apache-2.0
package com.quendo.status;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.quendo.profile.ProProfileEntry;
import com.quendo.profile.Profile;
import com.quendo.vt.VirtualThreads;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.locks.LockSupport;
import org.junit.jupiter.api.Test;

/**
 * The CPU and wall-clock profiles of a JVM with virtual threads (JDK 21+):
 * the virtual threads that run are sampled with their own frames, weighed by
 * their carriers' CPU, instead of the carriers' stacks that end where a
 * virtual thread is entered; parked virtual threads add nothing.
 */
class VirtualThreadProfileTest {
  static volatile long sink;

  static void spinInVirtualThread(AtomicBoolean stop) {
    long x = 1;
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
    while (!stop.get() && System.nanoTime() < deadline) {
      for (int i = 0; i < 10_000; i++) x = x * 6364136223846793005L + 1;
      sink = x;
    }
  }

  static void parkInVirtualThread(CountDownLatch release) {
    try {
      release.await(60, TimeUnit.SECONDS);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  static String body(StatusHandler.Response r) {
    return new String(r.body, StandardCharsets.UTF_8);
  }

  /** The summed weight of the folded lines that contain {@code frame} (all lines for null). */
  static long weight(String folded, String frame) {
    long sum = 0;
    for (String line : folded.split("\n")) {
      int sp = line.lastIndexOf(' ');
      if (sp > 0 && (frame == null || line.contains(frame))) sum += Long.parseLong(line.substring(sp + 1));
    }
    return sum;
  }

  static void churnInVirtualThread() {
    long x = 1;
    for (int i = 0; i < 200_000; i++) x = x * 6364136223846793005L + 1;
    sink = x;
    Thread.yield();
    LockSupport.parkNanos(100_000);
  }

  /**
   * Samples taken back to back while virtual threads start, mount, yield,
   * park, unmount and end all the time: every sample succeeds, and the
   * virtual threads' frames are found among them.
   */
  @Test
  void samplesRaceVirtualThreadsThatComeAndGo() throws Exception {
    assumeTrue(VirtualThreads.available(), VirtualThreads.missing());
    Profile wall = new Profile(4096);
    Profile cpu = new Profile(4096);
    AtomicBoolean stop = new AtomicBoolean();
    ThreadFactory churners = VirtualThreads.factory("vt-churn-");
    Thread starter = new Thread(() -> {
      List<Thread> batch = new ArrayList<>();
      for (int round = 0; round < 2000 && !stop.get(); round++) {
        for (int i = 0; i < 16; i++) {
          Thread t = churners.newThread(VirtualThreadProfileTest::churnInVirtualThread);
          t.start();
          batch.add(t);
        }
        for (Thread t : batch) {
          try {
            t.join(10_000);
          } catch (InterruptedException e) {
            return;
          }
        }
        batch.clear();
      }
    }, "vt-starter");
    starter.start();
    int samples = 0;
    try {
      long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
      while (samples < 1000 && System.nanoTime() < deadline) {
        assertTrue(wall.sample(32, cpu), "sample " + samples);
        samples++;
      }
    } finally {
      stop.set(true);
      starter.join(30_000);
    }
    assertFalse(starter.isAlive());
    boolean seen = false;
    for (ProProfileEntry e : wall.display()) {
      for (ProProfileEntry.Frame f : e.getStack()) seen |= "churnInVirtualThread".equals(f.getMethodName());
    }
    assertTrue(seen, "the churning virtual threads were sampled in " + samples + " samples");
  }

  @Test
  void runningVirtualThreadsAreSampledWithTheirOwnFrames() throws Exception {
    assumeTrue(VirtualThreads.available(), VirtualThreads.missing());
    StatusHandler h = new StatusHandler("vthreads");
    String token = "token=" + h.controlToken();
    AtomicBoolean stop = new AtomicBoolean();
    CountDownLatch release = new CountDownLatch(1);
    List<Thread> threads = new ArrayList<>();
    ThreadFactory spinners = VirtualThreads.factory("vt-spin-");
    ThreadFactory parkers = VirtualThreads.factory("vt-park-");
    try {
      for (int i = 0; i < 2; i++) threads.add(spinners.newThread(() -> spinInVirtualThread(stop)));
      for (int i = 0; i < 2000; i++) threads.add(parkers.newThread(() -> parkInVirtualThread(release)));
      threads.forEach(Thread::start);
      assertEquals(200, h.handle("POST", "/profile/start", token + "&interval_ms=5").status);
      // Bounded: until the CPU profile holds a few samples of the spinners, at most 20 s.
      String cpu = "";
      for (int i = 0; i < 400 && weight(cpu, "spinInVirtualThread") < 50_000; i++) {
        Thread.sleep(50);
        cpu = body(h.handle("GET", "/profile.collapsed", "mode=cpu&idle=0"));
      }
      long spin = weight(cpu, "spinInVirtualThread");
      assertTrue(spin > 0, "the spinning virtual threads are in the CPU profile:\n" + cpu);
      for (String line : cpu.split("\n")) {
        if (line.contains("spinInVirtualThread")) {
          int entry = line.indexOf(";java.lang.VirtualThread.run;");
          assertTrue(entry > 0 && entry < line.indexOf("spinInVirtualThread"), "below the thread's entry: " + line);
          assertFalse(line.contains("Continuation.run"), "no carrier frames: " + line);
        }
      }
      // Two spinners on their carriers use about two CPUs; the rest of the
      // process (this thread, the HTTP-less handler) far less.
      assertTrue(spin * 2 >= weight(cpu, null), "the virtual threads carry most of the CPU weight:\n" + cpu);

      String wall = body(h.handle("GET", "/profile.collapsed", "mode=wall&idle=0"));
      assertTrue(wall.contains("spinInVirtualThread"), wall);
      assertFalse(wall.contains("parkInVirtualThread"), "parked virtual threads are idle:\n" + wall);
      String all = body(h.handle("GET", "/profile.collapsed", "mode=wall&idle=1"));
      assertFalse(all.contains("parkInVirtualThread"), "parked virtual threads are not sampled at all:\n" + all);
      String json = body(h.handle("GET", "/profile.json", "mode=cpu"));
      assertTrue(json.matches("(?s).*\"cost_us_per_sample\":[0-9.]*[1-9].*"), "the cost is shown: " + json);
    } finally {
      stop.set(true);
      release.countDown();
      h.stop();
      for (Thread t : threads) t.join(10_000);
    }
  }
}
