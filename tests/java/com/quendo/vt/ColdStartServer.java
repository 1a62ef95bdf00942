// SPDX-License-Identifier: Apache-2.0
package com.quendo.vt;

import java.net.Socket;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import javax.net.ssl.SSLSocket;
import jdk.jfr.Recording;

/**
 * A server's first seconds in a fresh JVM, as a server starts: the listeners bound on the main
 * thread, then many virtual threads that accept, connect, hand-shake, read and write all at once.
 * Records every pinned virtual thread (threshold 0) from the JVM's start into the file named by
 * the first argument.
 */
public final class ColdStartServer {
  static final int CLIENTS = 32;
  static final int ROUNDS = 20;

  private ColdStartServer() {}

  public static void main(String[] args) throws Exception {
    try (Recording rec = new Recording()) {
      rec.enable("jdk.VirtualThreadPinned").withThreshold(Duration.ZERO).withStackTrace();
      rec.start();
      try (ParkingServerSocket plain = VtPeers.listener(false); ParkingServerSocket tls = VtPeers.listener(true)) {
        long config = VtPeers.tlsConfig();
        ExecutorService vts = VirtualThreads.perTaskExecutor();
        List<Future<?>> work = new ArrayList<>();
        for (ParkingServerSocket l : List.of(plain, tls)) {
          boolean secure = l == tls;
          work.add(vts.submit(() -> {
            for (int i = 0; i < CLIENTS; i++) {
              ParkingSocket s = l.accept(30000);
              vts.submit(() -> echo(s, secure ? config : 0));
            }
            return null;
          }));
        }
        for (int i = 0; i < CLIENTS; i++) {
          work.add(vts.submit(() -> {
            byte[] b = new byte[1024];
            try (ParkingSocket c = ParkingSocket.connect("127.0.0.1", plain.localPort(), 30000)) {
              for (int r = 0; r < ROUNDS; r++) {
                if (c.write(b, 0, b.length, 30000) != b.length) {
                  throw new IllegalStateException("write failed");
                }
                VtPeers.readFully(c, b.length, 30000);
              }
            }
            return null;
          }));
          work.add(vts.submit(() -> {
            byte[] b = new byte[1024];
            try (Socket raw = new Socket("127.0.0.1", tls.localPort());
                SSLSocket c = (SSLSocket) VtPeers.clientContext().getSocketFactory()
                    .createSocket(raw, "localhost", tls.localPort(), true)) {
              for (int r = 0; r < ROUNDS; r++) {
                c.getOutputStream().write(b);
                c.getInputStream().readNBytes(b.length);
              }
            }
            return null;
          }));
        }
        for (Future<?> f : work) {
          f.get(120, TimeUnit.SECONDS);
        }
        vts.shutdown();
        if (!vts.awaitTermination(60, TimeUnit.SECONDS)) {
          throw new IllegalStateException("connections still open");
        }
      }
      rec.stop();
      rec.dump(Path.of(args[0]));
    }
    System.out.println("served");
  }

  private static Object echo(ParkingSocket s, long config) {
    try (s) {
      if (config != 0 && (!s.openTls(config) || s.handshake(30000) != 0)) {
        throw new IllegalStateException("handshake failed");
      }
      byte[] b = new byte[1024];
      for (int r = 0; r < ROUNDS; r++) {
        byte[] got = VtPeers.readFully(s, b.length, 30000);
        if (s.write(got, 0, got.length, 30000) != got.length) {
          throw new IllegalStateException("write failed");
        }
      }
    }
    return null;
  }
}
