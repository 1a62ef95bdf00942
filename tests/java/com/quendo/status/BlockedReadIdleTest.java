// SPDX-License-Identifier: Apache-2.0
package com.quendo.status;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.profile.ProProfileEntry;
import com.quendo.testing.KernelWait;
import com.quendo.testing.NativeConn;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * Threads waiting in our own blocking natives are idle in the wall-clock
 * profile: a thread that sits in a long read of a silent loopback peer is
 * drawn as idle and left out when the idle threads are hidden.
 */
class BlockedReadIdleTest {
  static volatile int readResult;

  static void blockInRead(NativeConn c) {
    readResult = c.sock.readNative(c.h, new byte[64], 0, 64, 60_000);
  }

  static String body(StatusHandler.Response r) {
    return new String(r.body, StandardCharsets.UTF_8);
  }

  /** Every name of the idle list is a native method that exists. */
  @Test
  void everyIdleNativeIsADeclaredNativeMethod() throws Exception {
    List<String> missing = new ArrayList<>();
    List<String> names = new ArrayList<>(FlameGraph.IDLE_NATIVES);
    names.addAll(FlameGraph.BLOCKING_NATIVES);
    for (String name : names) {
      int dot = name.lastIndexOf('.');
      boolean found = false;
      for (Method m : Class.forName(name.substring(0, dot)).getDeclaredMethods()) {
        found |= m.getName().equals(name.substring(dot + 1)) && Modifier.isNative(m.getModifiers());
      }
      if (!found) {
        missing.add(name);
      }
    }
    assertEquals(List.of(), missing);
  }

  /**
   * Where each kind of wait is idle: a blocking native only in the wall-clock
   * profile (in the CPU profile its weight is CPU the thread used), accept,
   * select and the sampler in every profile.
   */
  @Test
  void blockingNativesAreIdleInTheWallProfileOnly() {
    int runnable = ProProfileEntry.STATE_ALIVE | ProProfileEntry.STATE_RUNNABLE | ProProfileEntry.STATE_IN_NATIVE;
    Object[][] cases = {
      {"com.quendo.jni.JniSocketImpl", "readNative", true, false},
      {"com.quendo.jni.JniStream", "readNonBlockNative", true, false},
      {"com.quendo.jni.JniSocketImpl", "writeNative2", true, false},
      {"com.quendo.jni.JniProcess", "waitpid", true, false},
      {"com.quendo.jni.JniSocketImpl", "nativeAccept", true, true},
      {"com.quendo.jni.SelectManagerJni", "selectNative", true, true},
      {"com.quendo.profile.Profile", "nativeProfileCpu", true, true},
      {"com.quendo.jni.JniSocketImpl", "readNow", false, false},
    };
    for (Object[] c : cases) {
      ProProfileEntry e = new ProProfileEntry(runnable, 3, 3000);
      e.addStack((String) c[0], (String) c[1], null);
      e.addStack("a.B", "serve", null);
      ProProfileEntry[] one = {e};
      String what = c[0] + "." + c[1];
      assertEquals(c[2], FlameGraph.idle(FlameGraph.stacks(one, true, ProfileSampler.Mode.WALL).get(0)), what);
      assertEquals(c[3], FlameGraph.idle(FlameGraph.stacks(one, true, ProfileSampler.Mode.CPU).get(0)), what);
      assertEquals((Boolean) c[3] ? 0 : 1, FlameGraph.stacks(one, false, ProfileSampler.Mode.CPU).size(), what);
    }
  }

  @Test
  void aThreadBlockedInReadNativeIsIdle() throws Exception {
    StatusHandler h = new StatusHandler("blocked-read");
    String token = "token=" + h.controlToken();
    try (ServerSocket server = new ServerSocket(0, 1, InetAddress.getLoopbackAddress());
        NativeConn c = new NativeConn()) {
      assertTrue(c.sock.nativeConnect(c.h, "127.0.0.1", server.getLocalPort()));
      try (Socket peer = server.accept()) {
        String name = KernelWait.threadName("rd");
        Thread reader = new Thread(() -> blockInRead(c), name);
        reader.setDaemon(true);
        reader.start();
        assertTrue(KernelWait.awaitSleeping(name, 10, "poll", "wait", "recv"), "the reader waits in the kernel");
        assertEquals(200, h.handle("POST", "/profile/start", token + "&interval_ms=5").status);
        // Bounded: until the wall profile holds the reader's stack, at most 10 s.
        String wall = "";
        for (int i = 0; i < 200 && !wall.contains("blockInRead"); i++) {
          Thread.sleep(50);
          wall = body(h.handle("GET", "/profile.collapsed", "mode=wall&idle=1"));
        }
        String stack = "com.quendo.status.BlockedReadIdleTest.blockInRead;com.quendo.jni.JniSocketImpl.readNative ";
        assertTrue(wall.contains(stack), "the reader is sampled in its read:\n" + wall);
        String json = body(h.handle("GET", "/profile.json", "mode=wall&idle=1"));
        int at = json.indexOf("JniSocketImpl.readNative");
        assertTrue(at > 0, json);
        String entry = json.substring(json.lastIndexOf("{", at), at);
        assertTrue(entry.contains("\"idle\":true"), "the read is idle: " + entry);
        String busy = body(h.handle("GET", "/profile.collapsed", "mode=wall&idle=0"));
        assertFalse(busy.contains("blockInRead"), "idle=0 leaves the reader out:\n" + busy);
        assertTrue(reader.isAlive(), "the read still waits: its 60 s are not over");
        peer.shutdownOutput();
        reader.join(10_000);
        assertFalse(reader.isAlive());
      }
    } finally {
      h.stop();
    }
  }
}
