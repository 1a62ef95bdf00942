// SPDX-License-Identifier: Apache-2.0
package com.quendo.profile;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.management.ManagementFactory;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.Test;

/**
 * The CPU and allocation profiles: a stack's weight is what the thread used
 * there (CPU nanoseconds, bytes allocated), so a busy stack dominates and a
 * waiting one is absent, where the wall-clock profile counts both alike.
 */
class WeightedProfileTest {
  private static final String SELF = WeightedProfileTest.class.getName();
  private static final long WAIT_MS = 10_000;

  static volatile long sink;
  static volatile Object kept;

  /** Burns CPU until told to stop. */
  static void spinHere(AtomicBoolean stop) {
    long x = 1;
    while (!stop.get()) {
      for (int i = 0; i < 10_000; i++) x = x * 6364136223846793005L + 1442695040888963407L;
      sink = x;
    }
  }

  static void parkedHere(ProfileTestThreads t) {
    t.await();
  }

  /** Allocates about {@code bytes} in arrays of 1 KiB. */
  static void allocateHere(long bytes) {
    for (long done = 0; done < bytes; done += 1040) kept = new byte[1024];
  }

  /** The summed weight of the entries whose stack holds SELF.method. */
  static long weightOf(ProProfileEntry[] entries, String method) {
    long w = 0;
    for (ProProfileEntry e : ProfileTestThreads.containing(entries, SELF, method)) w += e.getSize();
    return w;
  }

  static long total(ProProfileEntry[] entries) {
    long w = 0;
    for (ProProfileEntry e : entries) w += e.getSize();
    return w;
  }

  @Test
  void aSpinningThreadDominatesCpuAndAParkedOneOnlyWall() throws Exception {
    AtomicBoolean stop = new AtomicBoolean();
    Thread spinner = new Thread(() -> spinHere(stop), "spinner");
    spinner.setDaemon(true);
    try (ProfileTestThreads parked = new ProfileTestThreads()) {
      parked.start("parked", () -> parkedHere(parked), "parkedHere");
      spinner.start();
      Profile wall = new Profile(512);
      Profile cpu = new Profile(512);
      long deadline = System.currentTimeMillis() + WAIT_MS;
      // Bounded: 40 samples 10 ms apart, or the deadline on a crowded machine.
      for (int i = 0; i < 40 && System.currentTimeMillis() < deadline; i++) {
        assertTrue(wall.sample(64, cpu), "the JVM measures thread CPU time");
        Thread.sleep(10);
      }
      stop.set(true);
      spinner.join(WAIT_MS);

      ProProfileEntry[] w = wall.display();
      ProProfileEntry[] c = cpu.displayWeighted();
      assertNotNull(w);
      assertNotNull(c);
      assertTrue(weightOf(w, "parkedHere") > 0, "wall mode shows the parked thread");
      assertTrue(weightOf(w, "spinHere") > 0, "wall mode shows the spinning thread");
      assertEquals(0, weightOf(c, "parkedHere"), "a thread that used no CPU adds nothing");
      long spin = weightOf(c, "spinHere");
      assertTrue(spin > total(c) / 2, "spinning " + spin + " of " + total(c) + " ns: " + List.of(c));
      // Weighted entries come heaviest first.
      for (int i = 1; i < c.length; i++) assertTrue(c[i - 1].getSize() >= c[i].getSize());
    }
  }

  @Test
  void aKnownAllocationSiteDominatesAndTheBytesAgreeWithTheJvm() throws Exception {
    com.sun.management.ThreadMXBean mx = (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
    Profile alloc = Profile.forAllocations(512);
    long bytes = 256L << 20;
    long[] jvm = new long[1];
    Thread t = new Thread(() -> {
      long before = mx.getCurrentThreadAllocatedBytes();
      allocateHere(bytes);
      jvm[0] = mx.getCurrentThreadAllocatedBytes() - before;
    }, "allocator");
    assertTrue(Profile.startAllocations(alloc, 32 * 1024, 64), "the JVM samples allocations");
    try {
      t.start();
      t.join(60_000);
    } finally {
      Profile.stopAllocations();
    }
    ProProfileEntry[] entries = alloc.displayWeighted();
    assertNotNull(entries);
    long site = weightOf(entries, "allocateHere");
    long all = Profile.allocationTotals()[0];
    assertTrue(site > all * 8 / 10, "allocateHere " + site + " of " + all + ": " + List.of(entries));
    // Sampled every 32 KiB on average, 256 MiB give about 8000 samples: the
    // estimate is well within 10% of what the JVM counted on that thread.
    assertTrue(Math.abs(site - jvm[0]) < jvm[0] / 10, "sampled " + site + " bytes, the JVM counted " + jvm[0]);
    assertTrue(alloc.clear());
    assertEquals(0, Profile.allocationTotals()[0]);
    assertEquals(null, alloc.displayWeighted());
  }
}
