import com.quendo.profile.HeapEntry;
import com.quendo.profile.ProHeapDump;
import java.lang.management.ManagementFactory;
import javax.management.ObjectName;

/**
 * nativeHeapDump beside the JVM's own class histogram (GC.class_histogram, through
 * the DiagnosticCommand MBean of this process) on a heap of small objects.
 * Arguments: megabytes of live objects (default 1024), rounds (default 3).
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
  static Item[][] live;

  public static void main(String[] args) throws Exception {
    long megabytes = args.length > 0 ? Long.parseLong(args[0]) : 1024;
    int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 3;
    long items = megabytes * 1024 * 1024 / 48;
    int chunks = (int) ((items + CHUNK - 1) / CHUNK);
    live = new Item[chunks][];
    long made = 0;
    for (int c = 0; c < chunks; c++) {
      int n = (int) Math.min(CHUNK, items - made);
      live[c] = new Item[n];
      for (int i = 0; i < n; i++) live[c][i] = new Item(made++);
    }
    System.gc();
    long used = Runtime.getRuntime().totalMemory() - Runtime.getRuntime().freeMemory();
    System.out.printf("live heap %d MB, %d items (%d objects)%n", used >> 20, made, 2 * made + chunks);

    ObjectName diag = new ObjectName("com.sun.management:type=DiagnosticCommand");
    for (int r = 1; r <= rounds; r++) {
      long t0 = System.nanoTime();
      HeapEntry[] dump = ProHeapDump.dump();
      long t1 = System.nanoTime();
      String histogram = (String) ManagementFactory.getPlatformMBeanServer().invoke(diag, "gcClassHistogram",
          new Object[] {new String[0]}, new String[] {String[].class.getName()});
      long t2 = System.nanoTime();
      HeapEntry item = null;
      for (HeapEntry e : dump) {
        if (e != null && e.getClassName().equals("HeapDumpBench$Item")) item = e;
      }
      System.out.printf("round %d: nativeHeapDump %.0f ms (%d entries, %s), GC.class_histogram %.0f ms (%d lines)%n",
          r, (t1 - t0) / 1e6, dump.length, item, (t2 - t1) / 1e6, histogram.split("\n").length);
    }
  }
}
