// SPDX-License-Identifier: Apache-2.0
package com.quendo.vt;

import static com.quendo.vt.VtPeers.readFully;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.reflect.Modifier;
import java.net.Socket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import javax.net.ssl.SSLSocket;
import jdk.jfr.Recording;
import jdk.jfr.consumer.RecordedEvent;
import jdk.jfr.consumer.RecordedFrame;
import jdk.jfr.consumer.RecordedStackTrace;
import jdk.jfr.consumer.RecordingFile;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * Under load, JFR records every park of a pinned virtual thread (jdk.VirtualThreadPinned, no
 * threshold); none may have one of our natives on its stack. A thread that parks inside a class
 * initializer, which pins on every JDK so far, shows that the recording sees pins at all.
 */
@Timeout(300)
class VirtualThreadPinningTest {
  static final int CONNECTIONS = 200;
  static final int ROUNDS = 50;

  /** Parks its thread while initialising: a pin that the recording must report. */
  static final class PinsWhileInitialising {
    static final int VALUE;

    static {
      try {
        Thread.sleep(30);
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
      VALUE = 1;
    }
  }

  @Test
  void noPinnedParkHoldsOneOfOurNatives() throws Exception {
    VtPeers.requireVirtualThreads();
    boolean tls = true;
    try {
      VtPeers.requireTlsTransfers();
    } catch (org.opentest4j.TestAbortedException e) {
      tls = false;
    }
    Path file = Files.createTempFile("halverin-pinned", ".jfr");
    int served;
    try (Recording rec = new Recording()) {
      rec.enable("jdk.VirtualThreadPinned").withThreshold(Duration.ZERO).withStackTrace();
      rec.start();
      served = load(false) + (tls ? load(true) : 0);
      Future<?> control = VirtualThreads.perTaskExecutor().submit(() -> PinsWhileInitialising.VALUE);
      assertEquals(1, control.get(30, TimeUnit.SECONDS));
      rec.stop();
      rec.dump(file);
    }
    assertEquals((tls ? 2 : 1) * CONNECTIONS * ROUNDS, served);
    List<String> ours = new ArrayList<>();
    int pins = 0;
    boolean controlSeen = false;
    for (RecordedEvent e : RecordingFile.readAllEvents(file)) {
      if (!e.getEventType().getName().equals("jdk.VirtualThreadPinned")) {
        continue;
      }
      pins++;
      RecordedStackTrace st = e.getStackTrace();
      if (st == null) {
        continue;
      }
      for (RecordedFrame f : st.getFrames()) {
        String type = f.getMethod().getType().getName();
        controlSeen |= type.endsWith("PinsWhileInitialising");
        if (type.startsWith("com.quendo.") && Modifier.isNative(f.getMethod().getModifiers())) {
          ours.add(type + "." + f.getMethod().getName() + " in " + st.getFrames());
          break;
        }
      }
    }
    Files.deleteIfExists(file);
    assertTrue(controlSeen, "the recording saw no pin at all (" + pins + " events), not even the control's");
    assertTrue(ours.isEmpty(), ours.size() + " pinned parks with our natives: " + ours);
  }

  /** Echo round trips of 1 KB over many connections, both ends on virtual threads. */
  private static int load(boolean tls) throws Exception {
    AtomicInteger served = new AtomicInteger();
    try (ParkingServerSocket listener = VtPeers.listener(tls)) {
      long config = tls ? VtPeers.tlsConfig() : 0;
      ExecutorService vts = VirtualThreads.perTaskExecutor();
      List<Future<?>> work = new ArrayList<>();
      work.add(vts.submit(() -> {
        for (int i = 0; i < CONNECTIONS; i++) {
          ParkingSocket s = listener.accept(30000);
          vts.submit(() -> {
            try (s) {
              if (tls && (!s.openTls(config) || s.handshake(30000) != 0)) {
                return null;
              }
              byte[] b = new byte[1024];
              for (int r = 0; r < ROUNDS; r++) {
                byte[] got = readFully(s, b.length, 30000);
                assertEquals(got.length, s.write(got, 0, got.length, 30000));
                served.incrementAndGet();
              }
            }
            return null;
          });
        }
        return null;
      }));
      for (int i = 0; i < CONNECTIONS; i++) {
        work.add(vts.submit(() -> {
          byte[] b = new byte[1024];
          if (tls) {
            try (Socket raw = new Socket("127.0.0.1", listener.localPort());
                SSLSocket c = (SSLSocket) VtPeers.clientContext().getSocketFactory()
                    .createSocket(raw, "localhost", listener.localPort(), true)) {
              for (int r = 0; r < ROUNDS; r++) {
                c.getOutputStream().write(b);
                c.getInputStream().readNBytes(b.length);
              }
            }
          } else {
            try (ParkingSocket c = ParkingSocket.connect("127.0.0.1", listener.localPort(), 30000)) {
              for (int r = 0; r < ROUNDS; r++) {
                assertEquals(b.length, c.write(b, 0, b.length, 30000));
                readFully(c, b.length, 30000);
              }
            }
          }
          return null;
        }));
      }
      for (Future<?> f : work) {
        f.get(120, TimeUnit.SECONDS);
      }
      vts.shutdown();
      assertTrue(vts.awaitTermination(60, TimeUnit.SECONDS));
    }
    return served.get();
  }
}
