import com.quendo.profile.Profile;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;

/**
 * Cost of one profiler sample (Profile.sample, all live threads into the
 * native cache) beside Thread.getAllStackTraces() on the same threads in the
 * same run, for 50, 200 and 1000 parked application threads.
 *
 * Usage: java -Djava.library.path=LIB -cp halverin.jar:. ProfileBench [depth]
 */
public class ProfileBench {
  static volatile Object sink;

  static void nested(int depth, CountDownLatch release) {
    if (depth > 0) {
      nested(depth - 1, release);
      return;
    }
    while (true) {
      try {
        release.await();
        return;
      } catch (InterruptedException e) {
        // keep waiting
      }
    }
  }

  static double medianMicros(long[] nanos) {
    long[] s = nanos.clone();
    Arrays.sort(s);
    return s[s.length / 2] / 1000.0;
  }

  public static void main(String[] args) throws Exception {
    int depth = args.length > 0 ? Integer.parseInt(args[0]) : 1024;
    System.out.printf("depth %d; median of interleaved rounds%n", depth);
    System.out.printf("%8s %8s %18s %22s %8s%n", "threads", "rounds", "nativeProfile us", "getAllStackTraces us", "ratio");
    for (int n : new int[] {50, 200, 1000}) {
      CountDownLatch release = new CountDownLatch(1);
      List<Thread> threads = new ArrayList<>();
      for (int i = 0; i < n; i++) {
        int d = 5 + i % 16;  // 16 distinct stacks of 5 to 20 extra frames
        Thread t = new Thread(() -> nested(d, release), "bench-" + i);
        t.setDaemon(true);
        t.start();
        threads.add(t);
      }
      long deadline = System.currentTimeMillis() + 30_000;
      for (Thread t : threads) {
        while (t.getState() != Thread.State.WAITING && System.currentTimeMillis() < deadline) Thread.sleep(1);
      }
      Profile p = new Profile(4096);
      int rounds = n >= 1000 ? 40 : n >= 200 ? 100 : 300;
      for (int i = 0; i < 20; i++) {  // warm-up: the cache learns the stacks, both paths get compiled
        p.sample(depth);
        sink = Thread.getAllStackTraces();
      }
      long[] nat = new long[rounds];
      long[] jdk = new long[rounds];
      for (int i = 0; i < rounds; i++) {
        long t0 = System.nanoTime();
        if (!p.sample(depth)) throw new IllegalStateException("sample failed");
        long t1 = System.nanoTime();
        sink = Thread.getAllStackTraces();
        long t2 = System.nanoTime();
        nat[i] = t1 - t0;
        jdk[i] = t2 - t1;
      }
      double a = medianMicros(nat);
      double b = medianMicros(jdk);
      System.out.printf("%8d %8d %18.1f %22.1f %7.1fx%n", n, rounds, a, b, b / a);
      release.countDown();
      for (Thread t : threads) t.join(10_000);
      sink = null;
    }
  }
}
