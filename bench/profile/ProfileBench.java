// SPDX-License-Identifier: Apache-2.0
import com.quendo.profile.Profile;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * Cost of one sample of each profile mode with 100 and 1000 live threads, in
 * the same run, beside Thread.getAllStackTraces() on the same threads:
 *
 * <ul>
 *   <li>wall: Profile.sample, every thread's stack into one cache;
 *   <li>cpu: Profile.sample(depth, cpu), the same plus each thread's CPU time
 *       and, for every thread that used CPU since its sample before, a
 *       weighted sample into the CPU cache (what the status page runs);
 *   <li>alloc: one allocation sample, timed as the extra time of an
 *       allocating loop with allocation samples on, per sample taken.
 * </ul>
 *
 * The threads wake every 20 ms from a sleep inside 5 to 20 nested frames
 * and do a little work, so that each CPU sample finds most of them with CPU
 * used. Rounds interleave the modes; each figure is a median.
 *
 * Usage: java -Djava.library.path=LIB -cp halverin.jar:. ProfileBench [depth]
 */
public class ProfileBench {
  static volatile Object sink;
  static volatile long work;

  static void nested(int depth, AtomicBoolean stop) {
    if (depth > 0) {
      nested(depth - 1, stop);
      return;
    }
    while (!stop.get()) {
      long x = work;
      for (int i = 0; i < 2000; i++) x = x * 31 + i;
      work = x;
      try {
        Thread.sleep(20);
      } catch (InterruptedException e) {
        return;
      }
    }
  }

  static double median(double[] v) {
    double[] s = v.clone();
    Arrays.sort(s);
    return s[s.length / 2];
  }

  /** Allocates {@code bytes} in 1 KiB arrays; returns the nanoseconds it took. */
  static long allocate(long bytes) {
    long t0 = System.nanoTime();
    for (long done = 0; done < bytes; done += 1040) sink = new byte[1024];
    return System.nanoTime() - t0;
  }

  public static void main(String[] args) throws Exception {
    int depth = args.length > 0 ? Integer.parseInt(args[0]) : 64;
    System.out.printf("depth %d; medians of interleaved rounds, microseconds per sample%n", depth);
    System.out.printf("%8s %7s %10s %10s %14s %12s %20s%n", "threads", "rounds", "wall", "cpu+wall", "cpu samples",
        "alloc", "getAllStackTraces");
    for (int n : new int[] {100, 1000}) {
      AtomicBoolean stop = new AtomicBoolean();
      List<Thread> threads = new ArrayList<>();
      for (int i = 0; i < n; i++) {
        int d = 5 + i % 16; // 16 distinct stacks of 5 to 20 extra frames
        Thread t = new Thread(() -> nested(d, stop), "bench-" + i);
        t.setDaemon(true);
        t.start();
        threads.add(t);
      }
      Thread.sleep(500);
      Profile wall = new Profile(4096);
      Profile wall2 = new Profile(4096);
      Profile cpu = new Profile(4096);
      Profile alloc = Profile.forAllocations(4096);
      int rounds = n >= 1000 ? 30 : 100;
      for (int i = 0; i < 20; i++) { // warm-up: the caches learn the stacks, every path gets compiled
        wall.sample(depth);
        wall2.sample(depth, cpu);
        sink = Thread.getAllStackTraces();
        allocate(8 << 20);
      }
      double[] w = new double[rounds];
      double[] c = new double[rounds];
      double[] cs = new double[rounds];
      double[] a = new double[rounds];
      double[] j = new double[rounds];
      long allocBytes = 32L << 20;
      int interval = 16 * 1024;
      for (int i = 0; i < rounds; i++) {
        long t0 = System.nanoTime();
        if (!wall.sample(depth)) throw new IllegalStateException("wall sample failed");
        long t1 = System.nanoTime();
        long before = total(cpu);
        Thread.sleep(20); // a sample interval: the threads use some CPU
        long t2 = System.nanoTime();
        if (!wall2.sample(depth, cpu)) throw new IllegalStateException("cpu sample failed");
        long t3 = System.nanoTime();
        sink = Thread.getAllStackTraces();
        long t4 = System.nanoTime();
        long plain = allocate(allocBytes);
        Profile.startAllocations(alloc, interval, depth);
        long[] s0 = Profile.allocationTotals();
        long sampled = allocate(allocBytes);
        long[] s1 = Profile.allocationTotals();
        Profile.stopAllocations();
        w[i] = (t1 - t0) / 1e3;
        c[i] = (t3 - t2) / 1e3;
        cs[i] = countAfter(cpu) - before;
        j[i] = (t4 - t3) / 1e3;
        long samples = Math.max(1, s1[1] - s0[1]);
        a[i] = Math.max(0, sampled - plain) / 1e3 / samples;
        if (i % 10 == 9) {
          cpu.clear();
          alloc.clear();
        }
      }
      System.out.printf("%8d %7d %10.1f %10.1f %14.0f %12.2f %20.1f%n", n, rounds, median(w), median(c), median(cs),
          median(a), median(j));
      stop.set(true);
      for (Thread t : threads) t.interrupt();
      for (Thread t : threads) t.join(10_000);
      sink = null;
    }
  }

  static long total(Profile p) {
    return countAfter(p);
  }

  /** Samples recorded in the CPU cache so far (each entry's count). */
  static long countAfter(Profile p) {
    com.quendo.profile.ProProfileEntry[] e = p.displayWeighted();
    long n = 0;
    if (e != null) {
      for (com.quendo.profile.ProProfileEntry x : e) n += x.getCount();
    }
    return n;
  }
}
