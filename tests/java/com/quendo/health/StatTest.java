package com.quendo.health;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.quendo.health.stat.JniCpuStat;
import com.quendo.health.stat.JniNetStat;
import com.quendo.health.stat.JniVmStat;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.List;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;

/** The samplers from Java, in a JVM of their own: the first test sees them before any set-up call. */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class StatTest {
  private static final boolean PORTABLE = Boolean.getBoolean("halverin.portable");

  @Test
  @Order(1)
  void samplesBeforeTheirSetUpCallFailAndTouchNothing() {
    long[] cpu = {7, 7, 7};
    long[] cs = {7};
    long[] vm = {7, 7};
    assertEquals(-1, new JniCpuStat().nativeCpuSample(0, cpu, cs));
    assertEquals(-1, new JniVmStat().nativeVmSample(vm));
    assertArrayEquals(new long[] {7, 7, 7}, cpu);
    assertArrayEquals(new long[] {7}, cs);
    assertArrayEquals(new long[] {7, 7}, vm);
  }

  @Test
  @Order(2)
  void withoutProcEverySamplerReportsNothing() {
    assumeTrue(PORTABLE, "the portable variant only");
    JniCpuStat cpu = new JniCpuStat();
    long[] buf = new long[32];
    assertEquals(0, cpu.nativeJiffiesPerSecond());
    assertEquals(-1, cpu.nativeCpuCount());
    assertEquals(-1, cpu.nativeCpuSample(1, buf, buf));
    assertFalse(new JniNetStat().nativeIsNetActive());
    assertEquals(-1, new JniNetStat().nativeNetSample(buf));
    assertFalse(new JniVmStat().nativeIsVmActive());
    assertEquals(-1, new JniVmStat().nativeVmSample(buf));
    assertArrayEquals(new long[32], buf);
  }

  @Test
  @Order(3)
  void cpuSampleFillsOneRowPerCpu() throws Exception {
    assumeFalse(PORTABLE, "needs /proc");
    JniCpuStat stat = new JniCpuStat();
    int count = stat.nativeCpuCount();
    long lines = Files.readAllLines(Paths.get("/proc/stat")).stream().filter(l -> l.matches("cpu[0-9]+ .*")).count();
    assertEquals(lines, count);
    long[] cpu = new long[(count + 1) * JniCpuStat.SLOTS];
    long[] cs = new long[1];
    assertEquals(1, stat.nativeCpuSample(count, cpu, cs));
    for (int row = 0; row <= count; row++) {
      long sum = 0;
      for (int s = 1; s < JniCpuStat.SLOTS; s++) sum += cpu[row * JniCpuStat.SLOTS + s];
      assertEquals(sum, cpu[row * JniCpuStat.SLOTS], "row " + row);
      assertTrue(sum > 0, "row " + row);
    }
    assertTrue(cs[0] > 0);
    assertEquals(-1, stat.nativeCpuSample(-1, cpu, cs));
  }

  @Test
  @Order(4)
  void netSampleSeesOurListeners() throws Exception {
    assumeFalse(PORTABLE, "needs /proc");
    JniNetStat stat = new JniNetStat();
    assertTrue(stat.nativeIsNetActive());
    InetAddress lo = InetAddress.getByName("127.0.0.1");
    try (ServerSocket a = new ServerSocket(0, 4, lo); ServerSocket b = new ServerSocket(0, 4, lo)) {
      long[] buf = new long[JniNetStat.STATES];
      // The kernel lists the table in pieces; a listener can be missed in a
      // pass while other processes open and close sockets, so a few passes
      // are allowed.
      for (int pass = 0; pass < 5; pass++) {
        assertEquals(1, stat.nativeNetSample(buf));
        if (buf[10] >= 2) break;
        Thread.sleep(50);
      }
      assertTrue(buf[10] >= 2, "listening: " + buf[10]);
    }
  }

  @Test
  @Order(5)
  void vmSampleReportsThisProcess() throws Exception {
    assumeFalse(PORTABLE, "needs /proc");
    JniVmStat stat = new JniVmStat();
    assertTrue(stat.nativeIsVmActive());
    long[] buf = new long[2];
    assertEquals(1, stat.nativeVmSample(buf));
    List<String> status = Files.readAllLines(Paths.get("/proc/self/status"));
    long peakKb = status.stream().filter(l -> l.startsWith("VmPeak:"))
        .mapToLong(l -> Long.parseLong(l.replaceAll("[^0-9]", ""))).findFirst().getAsLong();
    assertTrue(buf[0] > 0 && buf[0] <= peakKb * 1024, "virtual " + buf[0] + " peak " + peakKb + " kB");
    assertTrue(buf[1] > 0 && buf[1] <= buf[0], "resident " + buf[1]);
  }
}
