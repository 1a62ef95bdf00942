// SPDX-License-Identifier: Apache-2.0
package com.quendo.vt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.quendo.jni.JniSocketImpl;
import com.quendo.vfs.OpenSSLFactory;
import java.io.InputStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyStore;
import java.security.cert.CertificateFactory;
import java.util.concurrent.Callable;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManagerFactory;

/**
 * Fixtures of the parking-connection tests: the mode of a row (virtual or platform thread, plain
 * or TLS), a listener, and connected pairs of a server-side ParkingSocket and a JDK client socket.
 */
final class VtPeers {
  private VtPeers() {}

  /** One row of the table: the kind of thread that makes the calls, and the connection kind. */
  enum Mode {
    VIRTUAL_PLAIN(true, false),
    VIRTUAL_TLS(true, true),
    PLATFORM_PLAIN(false, false),
    PLATFORM_TLS(false, true);

    final boolean virtual;
    final boolean tls;

    Mode(boolean virtual, boolean tls) {
      this.virtual = virtual;
      this.tls = tls;
    }
  }

  /** A call running on a thread of the row's kind. */
  static final class Call<T> {
    final Thread thread;
    final FutureTask<T> task;

    Call(Thread thread, FutureTask<T> task) {
      this.thread = thread;
      this.task = task;
    }

    T get() throws Exception {
      return task.get(30, TimeUnit.SECONDS);
    }

    /** Waits until the thread is parked (not running, as it would be inside a waiting native). */
    void awaitParked() throws InterruptedException {
      long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
      while (System.nanoTime() < end) {
        Thread.State s = thread.getState();
        if (s == Thread.State.WAITING || s == Thread.State.TIMED_WAITING) {
          return;
        }
        assertTrue(!task.isDone(), "the call ended instead of waiting");
        Thread.sleep(5);
      }
      throw new AssertionError("the call never parked: " + thread.getState());
    }
  }

  static <T> Call<T> start(boolean virtual, Callable<T> c) {
    FutureTask<T> task = new FutureTask<>(c);
    Thread t = virtual ? VirtualThreads.factory("vt-call-").newThread(task) : new Thread(task, "pt-call");
    t.setDaemon(true);
    t.start();
    return new Call<>(t, task);
  }

  static void requireVirtualThreads() {
    assumeTrue(VirtualThreads.available(), "skipped: " + VirtualThreads.missing()
        + " (these tests run in the JDK 21+ variant, scripts/test_jdk.sh)");
  }

  private static Boolean tlsTransfers;

  /** Whether the TLS library of this build has its reads and writes that never wait. */
  static synchronized void requireTlsTransfers() throws Exception {
    if (tlsTransfers == null) {
      try {
        OpenSSLFactory.readNow(0, new byte[1], 0, 1);
        tlsTransfers = true;
      } catch (UnsatisfiedLinkError e) {
        tlsTransfers = false;
      }
    }
    assumeTrue(tlsTransfers, "skipped: this build's TLS library has no OpenSSLFactory.readNow/writeNow");
  }

  private static Path certDir;
  private static long config;
  private static SSLContext clientContext;

  /** A self-signed P-256 certificate for 127.0.0.1, the server configuration and a client trusting it. */
  static synchronized long tlsConfig() throws Exception {
    if (config == 0) {
      certDir = Files.createTempDirectory("halverin-vt");
      Process p = new ProcessBuilder("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
          "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=localhost",
          "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
          "-keyout", certDir.resolve("key.pem").toString(), "-out", certDir.resolve("cert.pem").toString())
          .redirectErrorStream(true).redirectOutput(certDir.resolve("openssl.log").toFile()).start();
      assertEquals(0, p.waitFor(), "openssl req");
      OpenSSLFactory.initSystemNative();
      config = OpenSSLFactory.initConfig(certDir.resolve("cert.pem").toString(), certDir.resolve("key.pem").toString(),
          null, null, null, null, null, null, null, false, false, 0, false);
      assertTrue(config != 0);
      KeyStore ks = KeyStore.getInstance("PKCS12");
      ks.load(null, null);
      try (InputStream in = Files.newInputStream(certDir.resolve("cert.pem"))) {
        ks.setCertificateEntry("server", CertificateFactory.getInstance("X.509").generateCertificate(in));
      }
      TrustManagerFactory tmf = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
      tmf.init(ks);
      clientContext = SSLContext.getInstance("TLS");
      clientContext.init(null, tmf.getTrustManagers(), null);
    }
    return config;
  }

  static SSLContext clientContext() throws Exception {
    tlsConfig();
    return clientContext;
  }

  /** A listener on 127.0.0.1, bound to the TLS configuration when {@code tls}. */
  static ParkingServerSocket listener(boolean tls) throws Exception {
    ParkingServerSocket l = ParkingServerSocket.bind("127.0.0.1", 0, 4096, false);
    if (tls) {
      OpenSSLFactory.nativeInit(l.handle(), tlsConfig());
    }
    return l;
  }

  /** A server-side ParkingSocket and its JDK client, handshaken when TLS. */
  static final class Pair implements AutoCloseable {
    final ParkingSocket server;
    final Socket client;

    Pair(ParkingSocket server, Socket client) {
      this.server = server;
      this.client = client;
    }

    @Override
    public void close() throws Exception {
      server.close();
      client.close();
    }
  }

  static Pair pair(ParkingServerSocket l, boolean tls) throws Exception {
    Socket raw = new Socket();
    raw.connect(new InetSocketAddress("127.0.0.1", l.localPort()), 5000);
    raw.setSoTimeout(20000);
    ParkingSocket s = l.accept(5000);
    if (!tls) {
      return new Pair(s, raw);
    }
    SSLSocket c = (SSLSocket) clientContext().getSocketFactory().createSocket(raw, "localhost", l.localPort(), true);
    CompletableFuture<Void> hs = CompletableFuture.runAsync(() -> {
      try {
        c.startHandshake();
      } catch (Exception e) {
        throw new RuntimeException(e);
      }
    });
    assertTrue(s.openTls(tlsConfig()));
    assertEquals(0, s.handshake(10000), "server handshake");
    hs.get(10, TimeUnit.SECONDS);
    return new Pair(s, c);
  }

  /** Reads exactly {@code n} bytes from a ParkingSocket. */
  static byte[] readFully(ParkingSocket s, int n, long timeoutMs) {
    byte[] b = new byte[n];
    int got = 0;
    while (got < n) {
      int r = s.read(b, got, n - got, timeoutMs);
      assertTrue(r > 0, "read result " + r + " after " + got + " of " + n + " bytes");
      got += r;
    }
    return b;
  }

  static boolean isResult(int r) {
    return r == ParkingSocket.CLOSED || r == ParkingSocket.TIMEOUT || r == JniSocketImpl.RESULT_FAIL
        || r == ParkingSocket.RESET || r == ParkingSocket.END || r == ParkingSocket.INTERRUPTED;
  }
}
