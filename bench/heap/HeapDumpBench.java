// SPDX-License-Identifier: Apache-2.0
import com.quendo.profile.HeapEntry;
import com.quendo.profile.ProHeapDump;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Path;
import javax.management.ObjectName;

/**
 * ProHeapDump.dump() beside the JVM's own class histogram (GC.class_histogram,
 * through the DiagnosticCommand MBean of this process) and beside the floor of
 * any such walk (FollowReferences with a callback that does nothing, from
 * libheapfloor.so), on a heap of one shape: time, peak extra resident memory
 * while it runs, and resident memory it leaves behind a second later, each
 * against the targets. The dump runs both unlimited and within the limit the
 * status page gives it (half the memory available).
 * Arguments: shape (app, hashmap, objects, strings; default app), millions of
 * live objects (default 10), rounds (default 3), the floor library's path.
 *
 * Shapes: app, application objects each holding a byte[]; hashmap, one
 * HashMap of Integer keys and values (three objects an entry); objects, one
 * Object[] of plain java.lang.Object; strings, one String[] of distinct
 * strings (two objects each, the string and its bytes); and, on request,
 * arrays, one Object[] of empty Object[], whose elements all wait tagged at
 * once (the tag map's own cost).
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
  static final double TIME_TARGET = 1.2; // of the floor walk
  static final double PEAK_TARGET = 16.0; // bytes per live object
  static final double AFTER_TARGET = 0.10; // of resident memory before
  static Object[] live;

  static native boolean floorWalk();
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
    Thread.sleep(1000); // what is still resident a second later
    c.after = status("VmRSS") - c.before;
    return c;
  }

  static String verdict(boolean met) {
    return met ? "met" : "MISSED";
  }

  /** Builds about {@code objects} live objects of one shape; returns the shape's holder. */
  static Object build(String shape, long objects) {
    switch (shape) {
      case "app": {
        long items = objects / 2;
        int chunks = (int) ((items + CHUNK - 1) / CHUNK);
        Item[][] all = new Item[chunks][];
        long made = 0;
        for (int c = 0; c < chunks; c++) {
          int n = (int) Math.min(CHUNK, items - made);
          all[c] = new Item[n];
          for (int i = 0; i < n; i++) all[c][i] = new Item(made++);
        }
        return all;
      }
      case "hashmap": {
        int entries = (int) (objects / 3);
        java.util.HashMap<Integer, Integer> map = new java.util.HashMap<>(entries * 4 / 3 + 1);
        for (int i = 0; i < entries; i++) map.put(1000 + i, -1000 - i);
        return map;
      }
      case "objects": {
        Object[] a = new Object[(int) objects];
        for (int i = 0; i < a.length; i++) a[i] = new Object();
        return a;
      }
      case "arrays": { // every element is an object array, which carries a tag from reach to visit
        Object[] a = new Object[(int) objects];
        for (int i = 0; i < a.length; i++) a[i] = new Object[0];
        return a;
      }
      case "strings": {
        String[] a = new String[(int) (objects / 2)];
        for (int i = 0; i < a.length; i++) a[i] = "s" + i;
        return a;
      }
      default:
        throw new IllegalArgumentException("shape " + shape);
    }
  }

  static long availableMemory() throws Exception {
    for (String line : Files.readAllLines(Path.of("/proc/meminfo"))) {
      if (line.startsWith("MemAvailable:")) {
        return Long.parseLong(line.replaceAll("[^0-9]", "")) * 1024;
      }
    }
    return -1;
  }

  static void line(String what, Cost c, Cost floor, long objects) {
    double ratio = c.ms / floor.ms;
    double perObject = (double) c.peak / objects;
    double after = (double) c.after / c.before;
    System.out.printf("  %-16s %7.0f ms (%.2f x floor: %s)  peak %7.1f MB = %5.2f B/object (%s)"
        + "  after 1 s %+6.1f MB = %5.1f%% (%s)%n", what, c.ms, ratio, verdict(ratio <= TIME_TARGET),
        c.peak / 1048576.0, perObject, verdict(perObject <= PEAK_TARGET), c.after / 1048576.0, 100 * after,
        verdict(Math.abs(after) <= AFTER_TARGET));
  }

  public static void main(String[] args) throws Exception {
    String shape = args.length > 0 ? args[0] : "app";
    long millions = args.length > 1 ? Long.parseLong(args[1]) : 10;
    int rounds = args.length > 2 ? Integer.parseInt(args[2]) : 3;
    System.load(args[3]);
    live = new Object[] {build(shape, millions * 1_000_000)};
    long objects = liveObjects(histogram());
    System.out.printf("%s, %d M objects target: %d live objects, %d MB resident%n", shape, millions, objects,
        status("VmRSS") >> 20);
    long limit = availableMemory() / 2;
    for (int r = 1; r <= rounds; r++) {
      Cost floor = measure(() -> floorWalk());
      Cost h = measure(HeapDumpBench::histogram);
      Cost d = measure(ProHeapDump::dump);
      Cost limited = measure(() -> {
        try {
          return ProHeapDump.dump(limit);
        } catch (com.quendo.profile.HeapDumpTooLargeException e) {
          return e;
        }
      });
      System.out.printf("round %d: floor walk %.0f ms (peak %.1f MB), class histogram %.0f ms (peak %.1f MB)%n", r,
          floor.ms, floor.peak / 1048576.0, h.ms, h.peak / 1048576.0);
      line("dump()", d, floor, objects);
      if (limited.result instanceof Exception) {
        System.out.printf("  dump(%d MB)  refused in %.0f ms: %s%n", limit >> 20, limited.ms,
            ((Exception) limited.result).getMessage());
      } else {
        line("dump(" + (limit >> 20) + " MB)", limited, floor, objects);
      }
      // Refused after the full collection and the census, before the walk:
      // what the dump spends beside its walk.
      Cost before = measure(() -> {
        try {
          return ProHeapDump.dump(0);
        } catch (com.quendo.profile.HeapDumpTooLargeException e) {
          return e;
        }
      });
      System.out.printf("  collection and census (dump(0), refused): %.0f ms, so the walk about %.0f ms (%.2f x floor)%n",
          before.ms, d.ms - before.ms, (d.ms - before.ms) / floor.ms);
      HeapEntry[] top = (HeapEntry[]) d.result;
      System.out.printf("  largest: %s%n", top.length > 0 ? top[0] : "none");
    }
  }
}
