// SPDX-License-Identifier: Apache-2.0
import com.quendo.profile.Profile;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * The cost of one sample of the status page's profiles (wall and cpu in one call) while
 * PARKED virtual threads wait on a latch and BUSY virtual threads keep their carriers running:
 * the median and 90th percentile of the sample's wall and CPU time over ROUNDS samples.
 * Needs JDK 21+. Arguments: PARKED BUSY ROUNDS [DEPTH].
 */
public final class VtSampleCost {
  static volatile long sink;

  static void nested(int depth, AtomicBoolean stop) {
    if (depth > 0) {
      nested(depth - 1, stop);
      return;
    }
    long x = 1;
    while (!stop.get()) {
      for (int i = 0; i < 10_000; i++) x = x * 6364136223846793005L + 1;
      sink = x;
      Thread.yield();
    }
  }

  public static void main(String[] args) throws Exception {
    int parked = Integer.parseInt(args[0]);
    int busy = Integer.parseInt(args[1]);
    int rounds = Integer.parseInt(args[2]);
    int depth = args.length > 3 ? Integer.parseInt(args[3]) : 32;
    CountDownLatch release = new CountDownLatch(1);
    AtomicBoolean stop = new AtomicBoolean();
    List<Thread> threads = new ArrayList<>();
    for (int i = 0; i < parked; i++) {
      threads.add(Thread.ofVirtual().start(() -> {
        try {
          release.await();
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
      }));
    }
    for (int i = 0; i < busy; i++) threads.add(Thread.ofVirtual().start(() -> nested(12, stop)));
    Profile wall = new Profile(4096);
    Profile cpu = new Profile(4096);
    java.lang.management.ThreadMXBean mx = java.lang.management.ManagementFactory.getThreadMXBean();
    long[] w = new long[rounds];
    long[] c = new long[rounds];
    for (int i = 0; i < 50; i++) wall.sample(depth, cpu);
    for (int i = 0; i < rounds; i++) {
      long c0 = mx.getCurrentThreadCpuTime();
      long t0 = System.nanoTime();
      if (!wall.sample(depth, cpu)) throw new IllegalStateException("no cpu profile");
      w[i] = System.nanoTime() - t0;
      c[i] = mx.getCurrentThreadCpuTime() - c0;
      Thread.sleep(5);
    }
    stop.set(true);
    release.countDown();
    for (Thread t : threads) t.join();
    Arrays.sort(w);
    Arrays.sort(c);
    long vtStacks = 0;
    for (var e : cpu.displayWeighted()) {
      if (e.getStack().stream().anyMatch(f -> "nested".equals(f.getMethodName()))) vtStacks++;
    }
    System.out.printf("parked %6d busy %3d: wall median %7.1f us p90 %7.1f us   cpu median %7.1f us p90 %7.1f us"
        + "   (busy stacks seen: %d)%n", parked, busy, w[rounds / 2] / 1e3, w[rounds * 9 / 10] / 1e3,
        c[rounds / 2] / 1e3, c[rounds * 9 / 10] / 1e3, vtStacks);
  }
}
