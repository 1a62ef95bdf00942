// SPDX-License-Identifier: Apache-2.0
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
import java.net.InetSocketAddress;
import java.net.StandardProtocolFamily;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.channels.ServerSocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.TimeUnit;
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
    assertEquals(-1, new JniNetStat().nativeNet6Sample(buf));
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
    // A plain ServerSocket is an IPv6 socket on a dual-stack JVM, even bound to
    // 127.0.0.1, and the kernel lists it in the IPv6 table: ask for IPv4 ones.
    InetSocketAddress lo = new InetSocketAddress(InetAddress.getByName("127.0.0.1"), 0);
    try (ServerSocketChannel a = ServerSocketChannel.open(StandardProtocolFamily.INET).bind(lo, 4);
        ServerSocketChannel b = ServerSocketChannel.open(StandardProtocolFamily.INET).bind(lo, 4)) {
      long[] buf = new long[JniNetStat.STATES];
      assertEquals(1, stat.nativeNetSample(buf));
      assertTrue(buf[10] >= 2, "listening: " + buf[10]);
    }
  }

  /** Kernel state codes by the names ss prints; ss shows a request socket as SYN-RECV too. */
  private static final List<String> SS_STATES = List.of("", "ESTAB", "SYN-SENT", "SYN-RECV",
      "FIN-WAIT-1", "FIN-WAIT-2", "TIME-WAIT", "UNCONN", "CLOSE-WAIT", "LAST-ACK", "LISTEN", "CLOSING");

  /** The machine's IPv6 TCP sockets by state as ss counts them over netlink. */
  private static long[] ssCounts() throws Exception {
    ProcessBuilder pb = new ProcessBuilder("ss", "-tan", "-6").redirectErrorStream(true);
    Process p = pb.start();
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(p.waitFor(10, TimeUnit.SECONDS) && p.exitValue() == 0, out);
    long[] counts = new long[JniNetStat.STATES];
    for (String line : out.split("\n")) {
      String state = line.split("\\s+", 2)[0];
      int code = SS_STATES.indexOf(state);
      if (code > 0) {
        counts[code]++;
      } else {
        assertTrue(state.equals("State") || state.isEmpty(), "unknown ss state: " + line);
      }
    }
    return counts;
  }

  @Test
  @Order(5)
  void net6SampleAgreesWithSsOnALoopbackV6Listener() throws Exception {
    assumeFalse(PORTABLE, "needs /proc");
    InetAddress lo6 = InetAddress.getByName("::1");
    List<Socket> open = new ArrayList<>();
    try (ServerSocket listener = new ServerSocket(0, 8, lo6)) {
      for (int i = 0; i < 3; i++) {
        open.add(new Socket(lo6, listener.getLocalPort()));
        open.add(listener.accept());
      }
      JniNetStat stat = new JniNetStat();
      long[] mine = new long[JniNetStat.STATES];
      assertEquals(1, stat.nativeNet6Sample(mine));
      assertTrue(mine[10] >= 1 && mine[1] >= 6, "our listener and both ends of 3 connections: "
          + Arrays.toString(mine));
      // Other test suites open and close sockets at any moment: compare on a
      // moment when ss saw the same table before and after the sample.
      // Even then a socket can come and go between the reads, so a mismatch
      // is tried again; a parser that miscounts never matches.
      boolean matched = false;
      String last = "the socket table never held still for one sample";
      for (int attempt = 0; attempt < 40 && !matched; attempt++) {
        long[] before = ssCounts();
        long[] sample = new long[JniNetStat.STATES];
        assertEquals(1, stat.nativeNet6Sample(sample));
        long[] after = ssCounts();
        if (Arrays.equals(before, after)) {
          // ss folds request sockets (NEW_SYN_RECV) into SYN-RECV.
          sample[3] += sample[12];
          sample[12] = 0;
          matched = Arrays.equals(before, sample);
          last = "ss " + Arrays.toString(before) + " against the sample " + Arrays.toString(sample);
        }
      }
      assertTrue(matched, last);
    } finally {
      for (Socket c : open) {
        c.close();
      }
    }
  }

  @Test
  @Order(6)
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

  /**
   * Samplers on several threads at once share each file's descriptor: every sample must still be
   * a whole read of its file. Forty listeners make /proc/net/tcp many reads long, so a rewind by
   * one sampler between another's reads would lose lines; /proc/stat and statm are checked the
   * same way.
   */
  @Test
  @Order(7)
  void samplersOnManyThreadsAtOnceEachReadTheWholeFile() throws Exception {
    assumeFalse(PORTABLE, "needs /proc");
    int listeners = 40;
    int threads = 4;
    int rounds = 300;
    InetSocketAddress lo = new InetSocketAddress(InetAddress.getByName("127.0.0.1"), 0);
    List<ServerSocketChannel> open = new ArrayList<>();
    try {
      for (int i = 0; i < listeners; i++) {
        open.add(ServerSocketChannel.open(StandardProtocolFamily.INET).bind(lo, 4));
      }
      JniCpuStat cpu = new JniCpuStat();
      int cpus = cpu.nativeCpuCount();
      assertTrue(cpus > 0);
      JniVmStat vm = new JniVmStat();
      assertTrue(vm.nativeIsVmActive());
      List<String> failures = Collections.synchronizedList(new ArrayList<>());
      List<Thread> running = new ArrayList<>();
      for (int t = 0; t < threads; t++) {
        Thread th = new Thread(() -> {
          JniNetStat net = new JniNetStat();
          long[] states = new long[JniNetStat.STATES];
          long[] rows = new long[cpus * JniCpuStat.SLOTS];
          long[] cswitch = new long[1];
          long[] sizes = new long[2];
          for (int r = 0; r < rounds && failures.isEmpty(); r++) {
            if (net.nativeNetSample(states) != 1 || states[10] < listeners) {
              failures.add("listening sockets seen: " + states[10]);
            }
            if (cpu.nativeCpuSample(cpus - 1, rows, cswitch) != 1 || cswitch[0] <= 0) {
              failures.add("context switches read: " + cswitch[0]);
            }
            if (vm.nativeVmSample(sizes) != 1 || sizes[1] <= 0) {
              failures.add("resident size read: " + sizes[1]);
            }
          }
        });
        th.start();
        running.add(th);
      }
      for (Thread th : running) {
        th.join(TimeUnit.SECONDS.toMillis(120));
        assertFalse(th.isAlive(), "a sampler did not finish");
      }
      assertTrue(failures.isEmpty(), failures.toString());
    } finally {
      for (ServerSocketChannel c : open) {
        c.close();
      }
    }
  }
}
