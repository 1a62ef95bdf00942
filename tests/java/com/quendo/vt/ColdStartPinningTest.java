// SPDX-License-Identifier: Apache-2.0
package com.quendo.vt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.testing.ChildJvm;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import jdk.jfr.consumer.RecordedEvent;
import jdk.jfr.consumer.RecordedFrame;
import jdk.jfr.consumer.RecordedStackTrace;
import jdk.jfr.consumer.RecordingFile;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * Pins that only a cold start shows: the first calls of a server run the initialisers of the
 * classes they need, and a virtual thread that waits for another's initialisation holds its
 * carrier. Ten fresh JVMs each run {@link ColdStartServer} under a recording of every pinned
 * virtual thread; none may have one of our frames on its stack.
 */
@Timeout(600)
class ColdStartPinningTest {
  static final int JVMS = 10;

  @Test
  void noFreshJvmPinsAVirtualThreadInOurCode() throws Exception {
    VtPeers.requireVirtualThreads();
    VtPeers.requireTlsTransfers();
    Path dir = Files.createTempDirectory("halverin-cold");
    String cp = String.join(File.pathSeparator, jarOf(ParkingSocket.class), jarOf(ColdStartServer.class),
        jarOf(Test.class), jarOf(com.quendo.testing.ChildJvm.class));
    List<String> ours = new ArrayList<>();
    int pins = 0;
    for (int i = 0; i < JVMS; i++) {
      Path rec = dir.resolve("cold-" + i + ".jfr");
      List<String> cmd = ChildJvm.java();
      cmd.addAll(List.of("-Djava.library.path=" + System.getProperty("java.library.path"), "-cp", cp,
          ColdStartServer.class.getName(), rec.toString()));
      Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
      String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
      assertTrue(p.waitFor(180, TimeUnit.SECONDS), "JVM " + i + " did not end");
      assertEquals(0, p.exitValue(), "JVM " + i + ": " + out);
      assertTrue(out.contains("served"), out);
      for (RecordedEvent e : RecordingFile.readAllEvents(rec)) {
        if (!e.getEventType().getName().equals("jdk.VirtualThreadPinned")) {
          continue;
        }
        pins++;
        RecordedStackTrace st = e.getStackTrace();
        if (st != null && st.getFrames().stream().anyMatch(ColdStartPinningTest::ours)) {
          ours.add("JVM " + i + ": " + e);
        }
      }
      Files.delete(rec);
    }
    Files.delete(dir);
    assertTrue(ours.isEmpty(), ours.size() + " of " + pins + " pinned events in our code: " + ours);
  }

  /** A frame of the libraries' classes (not of the test's own server around them). */
  private static boolean ours(RecordedFrame f) {
    String type = f.getMethod().getType().getName();
    return type.startsWith("com.quendo.") && !type.startsWith("com.quendo.vt.ColdStartServer")
        && !type.startsWith("com.quendo.vt.VtPeers");
  }

  private static String jarOf(Class<?> c) throws Exception {
    return Path.of(c.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
  }
}
