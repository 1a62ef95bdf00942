// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import com.quendo.testing.NativeConn;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.jni.JniServerSocketImpl;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Helpers of the TLS tests: a test PKI made once per JVM with the openssl command, openssl
 * s_client/s_server peers, and listeners and connections made by the socket natives.
 */
final class TlsPeers {
  private TlsPeers() {}

  static final JniServerSocketImpl SERVER = new JniServerSocketImpl();
  private static Path pki;

  /** A file of the test PKI (see tests/fixtures/tls/make_pki.sh). */
  static synchronized String pki(String name) throws Exception {
    if (pki == null) {
      Path dir = Files.createTempDirectory("halverin-tls");
      Path script = Paths.get(System.getProperty("halverin.fixtures"), "tls", "make_pki.sh");
      Process p = new ProcessBuilder("sh", script.toString(), dir.toString()).inheritIO().start();
      assertEquals(0, p.waitFor(), "making the test PKI");
      OpenSSLFactory.initSystemNative();
      pki = dir;
    }
    return pki.resolve(name).toString();
  }

  private static javax.net.ssl.SSLContext jdkClient;

  /** A JDK client context that trusts the test root. */
  static synchronized javax.net.ssl.SSLContext jdkClient() throws Exception {
    if (jdkClient == null) {
      java.security.KeyStore ks = java.security.KeyStore.getInstance(java.security.KeyStore.getDefaultType());
      ks.load(null, null);
      try (InputStream in = new java.io.FileInputStream(pki("root.pem"))) {
        ks.setCertificateEntry("root",
            java.security.cert.CertificateFactory.getInstance("X.509").generateCertificate(in));
      }
      javax.net.ssl.TrustManagerFactory tmf =
          javax.net.ssl.TrustManagerFactory.getInstance(javax.net.ssl.TrustManagerFactory.getDefaultAlgorithm());
      tmf.init(ks);
      javax.net.ssl.SSLContext ctx = javax.net.ssl.SSLContext.getInstance("TLS");
      ctx.init(null, tmf.getTrustManagers(), null);
      jdkClient = ctx;
    }
    return jdkClient;
  }

  /** A configuration with the RSA server certificate, its key and its chain. */
  static long serverConfig() throws Exception {
    return OpenSSLFactory.initConfig(pki("server.pem"), pki("server.key"), null, pki("inter.pem"), null, null,
        null, null, null, false, false, 0x7, false);
  }

  /** A child process whose output (and error) is collected as it arrives. */
  static final class Peer implements AutoCloseable {
    private final Process process;
    private final StringBuilder out = new StringBuilder();
    private final Thread reader;

    Peer(String... argv) throws IOException {
      process = new ProcessBuilder(argv).redirectErrorStream(true).start();
      InputStream in = process.getInputStream();
      reader = new Thread(() -> {
        byte[] buf = new byte[65536];
        try {
          for (int n; (n = in.read(buf)) > 0; ) {
            synchronized (out) {
              out.append(new String(buf, 0, n, StandardCharsets.ISO_8859_1));
              out.notifyAll();
            }
          }
        } catch (IOException e) {
          // the process is gone
        }
      });
      reader.setDaemon(true);
      reader.start();
    }

    long pid() {
      return process.pid();
    }

    String output() {
      synchronized (out) {
        return out.toString();
      }
    }

    /** Waits (at most ms) until the output contains text. */
    boolean waitFor(String text, long ms) throws InterruptedException {
      long end = System.currentTimeMillis() + ms;
      synchronized (out) {
        while (out.indexOf(text) < 0) {
          long left = end - System.currentTimeMillis();
          if (left <= 0) {
            return false;
          }
          out.wait(left);
        }
        return true;
      }
    }

    void send(String data) throws IOException {
      OutputStream o = process.getOutputStream();
      o.write(data.getBytes(StandardCharsets.ISO_8859_1));
      o.flush();
    }

    void closeInput() throws IOException {
      process.getOutputStream().close();
    }

    @Override
    public void close() throws Exception {
      process.destroy();
      process.waitFor();
      reader.join(5000);
    }
  }

  static Peer client(int port, String... extra) throws Exception {
    List<String> argv = new ArrayList<>(Arrays.asList("openssl", "s_client", "-connect", "127.0.0.1:" + port,
        "-CAfile", pki("root.pem")));
    argv.addAll(Arrays.asList(extra));
    return new Peer(argv.toArray(new String[0]));
  }

  /** s_server on a free port with the ECDSA certificate; port() tells which. */
  static Peer server(String... extra) throws Exception {
    List<String> argv = new ArrayList<>(Arrays.asList("openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
        pki("server-ec.pem"), "-key", pki("server-ec.key"), "-cert_chain", pki("inter.pem"), "-naccept", "1"));
    argv.addAll(Arrays.asList(extra));
    return new Peer(argv.toArray(new String[0]));
  }

  static int port(Peer server) throws InterruptedException {
    assertTrue(server.waitFor("ACCEPT 127.0.0.1:", 10000), server.output());
    String out = server.output();
    int at = out.indexOf("ACCEPT 127.0.0.1:") + "ACCEPT 127.0.0.1:".length();
    int end = at;
    while (end < out.length() && Character.isDigit(out.charAt(end))) {
      end++;
    }
    return Integer.parseInt(out.substring(at, end));
  }

  /** A TCP listener on 127.0.0.1 made by the socket natives and bound to a TLS configuration. */
  static final class Listener implements AutoCloseable {
    final long ss;
    final long config;
    private boolean closed;

    Listener(long config) {
      this.config = config;
      ss = SERVER.bindPort("127.0.0.1", 0);
      assertNotEquals(0, ss);
      SERVER.nativeSetConnectionSocketTimeout(ss, 5000);
      SERVER.nativeListen(ss, 64);
      OpenSSLFactory.nativeInit(ss, config);
    }

    int port() {
      return SERVER.getLocalPort(ss);
    }

    /** Accepts one connection and switches it to TLS. */
    Conn accept() {
      Conn c = new Conn();
      assertTrue(c.sock.nativeAccept(ss, c.h, c.local, c.remote), "accept");
      assertEquals(c.h, OpenSSLFactory.open(c.h, config));
      return c;
    }

    @Override
    public void close() {
      if (!closed) {
        closed = true;
        SERVER.closeNative(ss);
      }
    }
  }

  /** One connection record, closed and freed at the end. */
  static final class Conn extends NativeConn {}

  static String pattern(int n) {
    char[] c = new char[n];
    for (int i = 0; i < n; i++) {
      c[i] = (char) ('a' + (i * 7 + i / 251) % 26);
    }
    return new String(c);
  }
}
