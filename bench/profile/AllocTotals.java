// SPDX-License-Identifier: Apache-2.0
import com.quendo.profile.Profile;
import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.List;

/**
 * The allocation profile's total bytes beside the JVM's own count of bytes
 * allocated (ThreadMXBean.getThreadAllocatedBytes, summed over the threads)
 * over the same period, for 8 threads allocating objects of mixed sizes
 * (16 B to 64 KiB), at sampling intervals of 64 KiB, 512 KiB and 2 MiB.
 *
 * Usage: java -Djava.library.path=LIB -cp halverin.jar:. AllocTotals
 */
public class AllocTotals {
  static volatile Object sink;

  static void allocate(long bytes, int seed) {
    long done = 0;
    int x = seed;
    while (done < bytes) {
      x = x * 1103515245 + 12345;
      int kind = (x >>> 16) % 4;
      int n = kind == 0 ? 2 : kind == 1 ? 64 : kind == 2 ? 1024 : 65536;
      sink = new byte[n];
      done += n + 16;
      if (kind == 0) sink = new Object();
    }
  }

  public static void main(String[] args) throws Exception {
    com.sun.management.ThreadMXBean mx = (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
    System.out.printf("%12s %14s %14s %8s %9s%n", "interval", "JVM bytes", "profile bytes", "ratio", "samples");
    for (int interval : new int[] {64 << 10, 512 << 10, 2 << 20}) {
      Profile p = Profile.forAllocations(4096);
      List<Thread> threads = new ArrayList<>();
      long[] jvm = new long[8];
      for (int i = 0; i < 8; i++) {
        int k = i;
        threads.add(new Thread(() -> {
          long before = mx.getCurrentThreadAllocatedBytes();
          allocate(1L << 30, k + 1);
          jvm[k] = mx.getCurrentThreadAllocatedBytes() - before;
        }, "alloc-" + i));
      }
      if (!Profile.startAllocations(p, interval, 32)) throw new IllegalStateException("no allocation samples");
      for (Thread t : threads) t.start();
      for (Thread t : threads) t.join();
      Profile.stopAllocations();
      long[] totals = Profile.allocationTotals();
      long sum = 0;
      for (long b : jvm) sum += b;
      System.out.printf("%12d %14d %14d %8.3f %9d%n", interval, sum, totals[0], (double) totals[0] / sum, totals[1]);
    }
  }
}
