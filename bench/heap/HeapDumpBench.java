import com.quendo.profile.HeapEntry;
import com.quendo.profile.ProHeapDump;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Path;
import javax.management.ObjectName;

/**
 * ProHeapDump.dump() beside the JVM's own class histogram (GC.class_histogram,
 * through the DiagnosticCommand MBean of this process) on a heap of small
 * objects: time, peak extra resident memory while it runs, and resident memory
 * it leaves behind, each against the histogram and against the targets.
 * Arguments: millions of live objects (default 10), rounds (default 3).
 *
 * Run it with the heap committed and touched up front (-Xms = -Xmx,
 * -XX:+AlwaysPreTouch): resident memory then moves only by native memory. The
 * peak is the kernel's high-water mark (VmHWM), reset before each operation.
 */
public final class HeapDumpBench {
  /** 24 bytes; each holds a 24-byte array, charged to it by the dump. */
  static final class Item {
    final long id;
    final byte[] payload = new byte[8];

    Item(long id) {
      this.id = id;
    }
  }

  static final int CHUNK = 1 << 20;
  static final double TIME_TARGET = 2.0;
  static final double PEAK_TARGET = 16.0; // bytes per live object
  static final double AFTER_TARGET = 0.10; // of resident memory before
  static Item[][] live;
  static final ObjectName DIAG;

  static {
    try {
      DIAG = new ObjectName("com.sun.management:type=DiagnosticCommand");
    } catch (Exception e) {
      throw new ExceptionInInitializerError(e);
    }
  }

  /** A field of /proc/self/status in bytes. */
  static long status(String field) throws Exception {
    for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
      if (line.startsWith(field + ":")) {
        return Long.parseLong(line.replaceAll("[^0-9]", "")) * 1024;
      }
    }
    throw new IllegalStateException(field);
  }

  static String histogram() throws Exception {
    return (String) ManagementFactory.getPlatformMBeanServer().invoke(DIAG, "gcClassHistogram",
        new Object[] {new String[0]}, new String[] {String[].class.getName()});
  }

  /** Live objects counted by the histogram's total line. */
  static long liveObjects(String histogram) {
    String[] lines = histogram.trim().split("\n");
    return Long.parseLong(lines[lines.length - 1].trim().split("\\s+")[1]);
  }

  static final class Cost {
    double ms;
    long before;
    long peak;
    long after;
    Object result;
  }

  interface Op {
    Object run() throws Exception;
  }

  static Cost measure(Op op) throws Exception {
    System.gc();
    Thread.sleep(200);
    Cost c = new Cost();
    c.before = status("VmRSS");
    Files.writeString(Path.of("/proc/self/clear_refs"), "5"); // resets VmHWM to the current RSS
    long t0 = System.nanoTime();
    c.result = op.run();
    c.ms = (System.nanoTime() - t0) / 1e6;
    c.peak = status("VmHWM") - c.before;
    Thread.sleep(200); // the JVM frees a disposed environment at its next clean-up
    c.after = status("VmRSS") - c.before;
    return c;
  }

  static String verdict(boolean met) {
    return met ? "met" : "MISSED";
  }

  public static void main(String[] args) throws Exception {
    long millions = args.length > 0 ? Long.parseLong(args[0]) : 10;
    int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 3;
    long items = millions * 1_000_000 / 2;
    int chunks = (int) ((items + CHUNK - 1) / CHUNK);
    live = new Item[chunks][];
    long made = 0;
    for (int c = 0; c < chunks; c++) {
      int n = (int) Math.min(CHUNK, items - made);
      live[c] = new Item[n];
      for (int i = 0; i < n; i++) live[c][i] = new Item(made++);
    }
    long objects = liveObjects(histogram());
    System.out.printf("%d M objects target: %d live objects, %d MB resident%n", millions, objects,
        status("VmRSS") >> 20);

    for (int r = 1; r <= rounds; r++) {
      Cost h = measure(HeapDumpBench::histogram);
      Cost d = measure(ProHeapDump::dump);
      HeapEntry item = null;
      for (HeapEntry e : (HeapEntry[]) d.result) {
        if (e != null && e.getClassName().equals("HeapDumpBench$Item")) item = e;
      }
      double timeRatio = d.ms / h.ms;
      double peakPerObject = (double) d.peak / objects;
      double afterShare = (double) d.after / d.before;
      System.out.printf("round %d (%s)%n", r, item);
      System.out.printf("  time      dump %8.0f ms   histogram %8.0f ms   ratio %.2f (target <= %.1f: %s)%n",
          d.ms, h.ms, timeRatio, TIME_TARGET, verdict(timeRatio <= TIME_TARGET));
      System.out.printf("  peak      dump %8.1f MB   histogram %8.1f MB   %.2f B/object (target <= %.0f: %s)%n",
          d.peak / 1048576.0, h.peak / 1048576.0, peakPerObject, PEAK_TARGET, verdict(peakPerObject <= PEAK_TARGET));
      Cost refused = measure(() -> {
        try {
          return ProHeapDump.dump(0);
        } catch (com.quendo.profile.HeapDumpTooLargeException e) {
          return e;
        }
      });
      long estimate = ((com.quendo.profile.HeapDumpTooLargeException) refused.result).getEstimatedBytes();
      System.out.printf("  estimate  %.1f MB (%.1f x the peak), in %.0f ms, refusing dump(0) with a peak of %.1f MB%n",
          estimate / 1048576.0, (double) estimate / Math.max(d.peak, 1), refused.ms, refused.peak / 1048576.0);
      System.out.printf("  after     dump %8.1f MB   histogram %8.1f MB   %.1f%% of %d MB before (target <= %.0f%%: %s)%n",
          d.after / 1048576.0, h.after / 1048576.0, 100 * afterShare, d.before >> 20, 100 * AFTER_TARGET,
          verdict(afterShare <= AFTER_TARGET));
    }
  }
}
