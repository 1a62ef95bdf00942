// SPDX-License-Identifier: Apache-2.0
package com.quendo.profile;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

class ProfileTest {
  private static final String PARKED = "com.quendo.profile.ProfileTest$Parked";
  private static final int SAMPLES = 5;

  /** The known methods threads are parked in. */
  static final class Parked {
    static void inThree(ProfileTestThreads t) {
      t.await();
    }

    static void inTwo(ProfileTestThreads t) {
      t.await();
    }
  }

  private static ProfileTestThreads threads;

  @BeforeAll
  static void park() {
    threads = new ProfileTestThreads();
    for (int i = 0; i < 3; i++) threads.start("three-" + i, () -> Parked.inThree(threads), "inThree");
    for (int i = 0; i < 2; i++) threads.start("two-" + i, () -> Parked.inTwo(threads), "inTwo");
  }

  @AfterAll
  static void release() throws InterruptedException {
    threads.close();
  }

  private static ProProfileEntry only(ProProfileEntry[] entries, String method) {
    List<ProProfileEntry> found = ProfileTestThreads.containing(entries, PARKED, method);
    assertEquals(1, found.size(), method + " in " + List.of(entries));
    return found.get(0);
  }

  @Test
  void parkedThreadsShowUpByNameMostFrequentFirst() {
    Profile p = new Profile(256);
    assertTrue(p.isActive());
    for (int i = 0; i < SAMPLES; i++) assertTrue(p.sample(64));
    ProProfileEntry[] entries = p.display();
    assertNotNull(entries);
    for (int i = 1; i < entries.length; i++) {
      assertTrue(entries[i - 1].getCount() >= entries[i].getCount(), "order at " + i);
    }
    ProProfileEntry three = only(entries, "inThree");
    ProProfileEntry two = only(entries, "inTwo");
    assertEquals(3 * SAMPLES, three.getCount());
    assertEquals(3 * SAMPLES, three.getSize());
    assertEquals(2 * SAMPLES, two.getCount());
    assertTrue(List.of(entries).indexOf(three) < List.of(entries).indexOf(two));
    for (ProProfileEntry e : List.of(three, two)) {
      ProProfileEntry.Frame top = e.getStack().get(0);
      assertEquals("jdk.internal.misc.Unsafe", top.getClassName());
      assertEquals("park", top.getMethodName());
      int want = ProProfileEntry.STATE_ALIVE | ProProfileEntry.STATE_WAITING | ProProfileEntry.STATE_PARKED;
      assertEquals(want, e.getState() & want, Integer.toHexString(e.getState()));
      assertTrue(e.getStack().stream().anyMatch(f -> "java.util.concurrent.CountDownLatch".equals(f.getClassName())
          && "await".equals(f.getMethodName())));
      assertTrue(e.getStack().stream().allMatch(f -> f.getArgString() == null));
    }
    // The sampling thread itself is recorded too, with the native on top.
    List<ProProfileEntry> self = ProfileTestThreads.containing(entries, "com.quendo.profile.Profile", "nativeProfile");
    assertEquals(1, self.size());
    assertEquals(SAMPLES, self.get(0).getCount());
    assertEquals("nativeProfile", self.get(0).getStack().get(0).getMethodName());
  }

  @Test
  void depthCutsStacksFromTheInnermostFrame() {
    Profile p = new Profile(256);
    assertTrue(p.sample(2));
    ProProfileEntry[] entries = p.display();
    assertNotNull(entries);
    for (ProProfileEntry e : entries) assertTrue(e.getStack().size() <= 2, e.toString());

    // Depth 0: every thread's stack is empty, so one entry holds them all.
    assertTrue(p.clear());
    assertTrue(p.sample(0));
    entries = p.display();
    assertEquals(1, entries.length);
    assertEquals(0, entries[0].getStack().size());
    assertTrue(entries[0].getCount() >= 6, "5 parked threads and this one: " + entries[0].getCount());

    // An absurd depth is cut to what the JVM can walk.
    assertTrue(p.clear());
    assertTrue(p.sample(Integer.MAX_VALUE));
    assertEquals(3, only(p.display(), "inThree").getCount());
  }

  @Test
  void negativeDepthRecordsNothing() {
    Profile p = new Profile(16);
    assertFalse(p.sample(-1));
    assertFalse(p.sample(Integer.MIN_VALUE));
    assertNull(p.display());
  }

  @Test
  void clearStartsTheCountsOver() {
    Profile p = new Profile(256);
    assertNull(p.display());
    for (int i = 0; i < SAMPLES; i++) assertTrue(p.sample(32));
    assertTrue(p.clear());
    assertNull(p.display());
    assertTrue(p.clear());
    assertTrue(p.sample(32));
    assertEquals(3, only(p.display(), "inThree").getCount());
  }

  @ParameterizedTest
  @ValueSource(ints = {0, -1, Integer.MIN_VALUE})
  void noCacheWithoutAPositiveCapacity(int capacity) {
    Profile p = new Profile(capacity);
    assertFalse(p.isActive());
    assertFalse(p.sample(16));
    assertFalse(p.clear());
    assertNull(p.display());
  }

  @Test
  void displayIsBoundedByCapacityAndBy128() throws InterruptedException {
    Profile small = new Profile(2);
    assertTrue(small.sample(32));
    assertTrue(small.sample(32));
    assertTrue(small.display().length <= 2);

    // 140 threads each blocked below a different number of frames: 140 stacks.
    try (ProfileTestThreads many = new ProfileTestThreads()) {
      for (int i = 0; i < 140; i++) {
        int depth = i;
        many.start("nested-" + i, () -> ProfileTestThreads.nested(depth, many::await), "nested");
      }
      Profile p = new Profile(512);
      assertTrue(p.sample(256));
      ProProfileEntry[] entries = p.display();
      assertEquals(Profile.DISPLAY_MAX, entries.length);
    }
  }
}
