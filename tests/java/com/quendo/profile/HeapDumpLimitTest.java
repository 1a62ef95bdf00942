// SPDX-License-Identifier: Apache-2.0
package com.quendo.profile;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.quendo.testing.KernelWait;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Set;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * The dump with a limit on its native memory. The JVM's heap is committed and
 * touched at start-up, so resident memory moves only by native memory, and the
 * kernel's high-water mark (VmHWM, reset through /proc/self/clear_refs) shows
 * the peak of one call.
 */
class HeapDumpLimitTest {
  static final int CELLS = 2_000_000;
  static final Path STATUS = Path.of("/proc/self/status");
  static final Path CLEAR_REFS = Path.of("/proc/self/clear_refs");
  static final String CELL = HeapDumpLimitTest.class.getName() + "$Cell";
  static Cell[] cells;

  /** An application object holding a library one, which is charged to it. */
  static final class Cell {
    final byte[] bytes = new byte[16];
  }

  /** This thread's native threads before any dump: a dump starts one that hands memory back late. */
  static Set<String> ownThreads;

  @BeforeAll
  static void fillTheHeap() {
    ownThreads = KernelWait.threadsNamed(KernelWait.ownName());
    cells = new Cell[CELLS];
    for (int i = 0; i < CELLS; i++) cells[i] = new Cell();
  }

  static long status(String field) throws Exception {
    for (String line : Files.readAllLines(STATUS)) {
      if (line.startsWith(field + ":")) {
        return Long.parseLong(line.replaceAll("[^0-9]", "")) * 1024;
      }
    }
    throw new AssertionError(field + " missing from " + STATUS);
  }

  interface Call {
    void run() throws Exception;
  }

  /** Bytes by which resident memory peaked above its level before the call. */
  static long peakOf(Call call) throws Exception {
    System.gc();
    // A dump hands part of its memory back late (what the JVM frees after it
    // returns, up to 0.7 s later), from a thread of its own that then ends: once
    // it has, resident memory settles, for 3 s at most.
    assertTrue(KernelWait.awaitThreadsEnded(KernelWait.ownName(), ownThreads, 20), "the dump's late return never ended");
    long before = status("VmRSS");
    for (int i = 0; i < 15; i++) {
      Thread.sleep(200);
      long now = status("VmRSS");
      boolean settled = Math.abs(now - before) < (1 << 20);
      before = now;
      if (settled) break;
    }
    Files.writeString(CLEAR_REFS, "5");
    call.run();
    return status("VmHWM") - before;
  }

  static HeapEntry cells(HeapEntry[] dump) {
    assertNotNull(dump);
    for (HeapEntry e : dump) {
      if (e != null && e.getClassName().equals(CELL)) return e;
    }
    throw new AssertionError("no entry for " + CELL);
  }

  @Test
  void aLimitBelowTheEstimateRefusesBeforeTheWalkTakesMemory() throws Exception {
    assumeTrue(Files.isWritable(CLEAR_REFS), "no resettable high-water mark");
    // The sanitizer runtime keeps freed memory in quarantine, and its shadow
    // grows with every allocation: resident memory no longer shows one call.
    assumeTrue(!Boolean.getBoolean("halverin.sanitize"), "resident memory is the sanitizer's");
    HeapEntry[] warm = ProHeapDump.dump(Long.MAX_VALUE); // loads what a dump loads once
    assertNotNull(warm);
    HeapDumpTooLargeException[] refused = new HeapDumpTooLargeException[1];
    HeapEntry[][] full = new HeapEntry[1][];
    // Resident memory is the whole JVM's: a collection or a compilation on another thread during
    // one call shows as that call's. The least of three takes what the call itself needs.
    long refusedPeak = Long.MAX_VALUE;
    long fullPeak = Long.MAX_VALUE;
    for (int round = 0; round < 3; round++) {
      refusedPeak = Math.min(refusedPeak, peakOf(() -> refused[0] = assertThrows(HeapDumpTooLargeException.class,
          () -> ProHeapDump.dump(1024))));
      fullPeak = Math.min(fullPeak, peakOf(() -> full[0] = ProHeapDump.dump(Long.MAX_VALUE)));
    }
    long estimate = refused[0].getEstimatedBytes();
    assertEquals(1024, refused[0].getLimitBytes());
    String figures = "estimate " + estimate + ", peak of the refused dump " + refusedPeak + ", of the walk "
        + fullPeak;
    System.out.println(figures);
    // The walk's stack alone may hold every cell at once.
    assertTrue(estimate > 8L * CELLS, figures);
    assertTrue(refusedPeak < 4 << 20, figures);
    // Without malloc_trim (the portable build, as on macOS) the walk reuses what
    // the warm dump freed, and resident memory does not show it. The walk over
    // the cells takes several MB (less since objects on their class's usual
    // path carry no tag), which the refused dump never takes.
    if (!Boolean.getBoolean("halverin.portable")) assertTrue(fullPeak > refusedPeak + (4 << 20), figures);
    assertTrue(fullPeak <= estimate, figures);
    assertEquals(CELLS, cells(full[0]).getCount());
  }

  @Test
  void theWalkStopsWhenTheTagsItHoldsWouldPassTheRestOfTheLimit() {
    // Visiting this array puts all its elements in the walk's stack at once;
    // an object array carries its size in a tag from its reach to its visit,
    // whatever path it came by.
    Object[][] waiting = new Object[500_000][];
    for (int i = 0; i < waiting.length; i++) waiting[i] = new Object[1];
    long estimate = assertThrows(HeapDumpTooLargeException.class, () -> ProHeapDump.dump(0)).getEstimatedBytes();
    long limit = estimate + (1 << 20);
    HeapDumpTooLargeException stopped = assertThrows(HeapDumpTooLargeException.class,
        () -> ProHeapDump.dump(limit));
    assertEquals(limit, stopped.getLimitBytes());
    assertTrue(stopped.getEstimatedBytes() > limit, stopped.getMessage());
    HeapEntry[] dump = ProHeapDump.dump(estimate + (64 << 20));
    assertNotNull(dump);
    java.lang.ref.Reference.reachabilityFence(waiting);
  }

  @Test
  void aLimitAboveTheEstimateGivesWhatTheUnlimitedDumpGives() {
    long estimate = assertThrows(HeapDumpTooLargeException.class, () -> ProHeapDump.dump(0)).getEstimatedBytes();
    HeapEntry within = cells(ProHeapDump.dump(estimate + (16 << 20)));
    HeapEntry plain = cells(ProHeapDump.dump());
    assertEquals(plain.toString(), within.toString());
    assertEquals(32L * CELLS, within.getChildSize());
    assertThrows(IllegalArgumentException.class, () -> ProHeapDump.dump(-1));
  }
}
