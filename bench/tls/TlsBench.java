// SPDX-License-Identifier: Apache-2.0
import com.quendo.jni.JniServerSocketImpl;
import com.quendo.jni.JniSocketImpl;
import com.quendo.vfs.OpenSSLClientFactory;
import com.quendo.vfs.OpenSSLFactory;
import java.io.BufferedReader;
import java.io.FileInputStream;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.InetAddress;
import java.security.KeyStore;
import java.util.concurrent.atomic.AtomicLong;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLServerSocket;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManagerFactory;

/**
 * TLS over loopback through the natives (libhalverinssl_npn on libhalverin's sockets) and through
 * the JDK's SSLSocket, in one run: bulk throughput with AES-256-GCM over TLS 1.3, and server
 * handshakes per second, full and resumed, with openssl s_time as the same client for both servers.
 *
 * <p>Arguments: PKI directory (made by tests/fixtures/tls/make_pki.sh, plus server.p12 and
 * trust.p12 with password "changeit"), megabytes per bulk run, seconds per handshake run.
 */
public final class TlsBench {
  static final String SUITE = "TLS_AES_256_GCM_SHA384";
  static final int CHUNK = 16384;
  static final JniServerSocketImpl SERVER = new JniServerSocketImpl();
  static String pki;

  public static void main(String[] args) throws Exception {
    pki = args[0];
    if (args[1].equals("bulk")) {
      OpenSSLFactory.initSystemNative();
      SSLContext jdk = jdkContext();
      for (int i = 0; i < 5; i++) {
        System.out.printf("natives %.1f MB/s  JDK %.1f MB/s%n", bulkNative(Integer.parseInt(args[2])),
            bulkJdk(jdk, Integer.parseInt(args[2])));
      }
      return;
    }
    if (args[1].equals("leak")) {
      OpenSSLFactory.initSystemNative();
      leak(Integer.parseInt(args[2]));
      return;
    }
    int megabytes = Integer.parseInt(args[1]);
    int seconds = Integer.parseInt(args[2]);
    OpenSSLFactory.initSystemNative();
    SSLContext jdk = jdkContext();
    // Warm-up of both paths (JIT, OpenSSL's caches).
    bulkNative(megabytes / 8);
    bulkJdk(jdk, megabytes / 8);
    double nativeMbs = best(() -> bulkNative(megabytes));
    double jdkMbs = best(() -> bulkJdk(jdk, megabytes));
    System.out.printf("bulk %s, %d MB in %d-byte writes:%n", SUITE, megabytes, CHUNK);
    System.out.printf("  natives  %8.1f MB/s%n  JDK      %8.1f MB/s   (natives/JDK %.2fx)%n", nativeMbs, jdkMbs,
        nativeMbs / jdkMbs);
    for (String kind : new String[] {"full", "resumed"}) {
      double n = handshakes(true, null, kind, seconds);
      double j = handshakes(false, jdk, kind, seconds);
      System.out.printf("server handshakes/s, %s (TLS 1.2 ECDHE-ECDSA, s_time client):%n", kind);
      System.out.printf("  natives  %8.1f /s%n  JDK      %8.1f /s   (natives/JDK %.2fx)%n", n, j, n / j);
    }
    double clientNative = nativeClientHandshakes(seconds);
    System.out.printf("full handshakes/s, native client and server (TLS 1.3): %8.1f /s%n", clientNative);
    double clientJdk = jdkClientHandshakes(jdk, seconds);
    System.out.printf("full handshakes/s, JDK client and server (TLS 1.3):    %8.1f /s   (natives/JDK %.2fx)%n",
        clientJdk, clientNative / clientJdk);
  }

  interface Run {
    double run() throws Exception;
  }

  static double best(Run r) throws Exception {
    double best = 0;
    for (int i = 0; i < 3; i++) {
      best = Math.max(best, r.run());
    }
    return best;
  }

  // ---- natives

  // Every listener of both kinds sends small handshake flights at once (no Nagle delay).
  static long nativeListener(long config) {
    long ss = SERVER.bindPort("127.0.0.1", 0);
    SERVER.nativeSetConnectionSocketTimeout(ss, 30000);
    SERVER.nativeSetTcpNoDelay(ss, true);
    SERVER.nativeListen(ss, 128);
    OpenSSLFactory.nativeInit(ss, config);
    return ss;
  }

  static double bulkNative(int megabytes) throws Exception {
    long config = OpenSSLFactory.initConfig(pki + "/server-ec.pem", pki + "/server-ec.key", null, pki + "/inter.pem",
        null, null, null, null, null, true, false, 0x7, false);
    long ss = nativeListener(config);
    int port = SERVER.getLocalPort(ss);
    long total = (long) megabytes << 20;
    AtomicLong received = new AtomicLong();
    Thread server = new Thread(() -> {
      JniSocketImpl s = new JniSocketImpl();
      long c = s.nativeAllocate();
      byte[] buf = new byte[CHUNK];
      if (s.nativeAccept(ss, c, new byte[16], new byte[16]) && OpenSSLFactory.open(c, config) != 0) {
        for (int n; received.get() < total && (n = s.readNative(c, buf, 0, buf.length, -1)) > 0; ) {
          received.addAndGet(n);
        }
      }
      s.nativeClose(c);
      s.nativeFree(c);
    });
    server.start();
    JniSocketImpl s = new JniSocketImpl();
    long c = s.nativeAllocate();
    if (!s.nativeConnect(c, "127.0.0.1", port) || OpenSSLClientFactory.openClient(c, "localhost", null) == 0) {
      throw new IllegalStateException("native client handshake failed (is SSL_CERT_FILE the test root?)");
    }
    byte[] buf = new byte[CHUNK];
    long start = System.nanoTime();
    for (long sent = 0; sent < total; ) {
      int n = s.writeNative(c, buf, 0, buf.length);
      if (n <= 0) throw new IllegalStateException("write " + n);
      sent += n;
    }
    server.join();
    double secs = (System.nanoTime() - start) / 1e9;
    s.nativeClose(c);
    s.nativeFree(c);
    SERVER.closeNative(ss);
    return received.get() / secs / (1 << 20);
  }

  // Serves handshakes until stopped; each connection reads until the peer closes.
  static Thread nativeServer(long ss, long config, AtomicLong count, boolean[] stop) {
    Thread t = new Thread(() -> {
      JniSocketImpl s = new JniSocketImpl();
      long c = s.nativeAllocate();
      byte[] buf = new byte[1024];
      while (!stop[0] && s.nativeAccept(ss, c, new byte[16], new byte[16])) {
        if (OpenSSLFactory.open(c, config) != 0) {
          while (s.readNative(c, buf, 0, buf.length, -1) > 0) {}
          count.incrementAndGet();
        }
        s.nativeClose(c);
      }
      s.nativeFree(c);
    });
    t.start();
    return t;
  }

  static double nativeClientHandshakes(int seconds) throws Exception {
    long config = OpenSSLFactory.initConfig(pki + "/server-ec.pem", pki + "/server-ec.key", null, pki + "/inter.pem",
        null, null, null, null, null, true, false, 0x7, false);
    long ss = nativeListener(config);
    int port = SERVER.getLocalPort(ss);
    AtomicLong served = new AtomicLong();
    boolean[] stop = {false};
    Thread server = nativeServer(ss, config, served, stop);
    JniSocketImpl s = new JniSocketImpl();
    long c = s.nativeAllocate();
    long end = System.nanoTime() + seconds * 1_000_000_000L;
    long start = System.nanoTime();
    int done = 0;
    while (System.nanoTime() < end) {
      if (!s.nativeConnect(c, "127.0.0.1", port) || OpenSSLClientFactory.openClient(c, "localhost", null) == 0) {
        throw new IllegalStateException("native client handshake failed");
      }
      s.nativeClose(c);
      done++;
    }
    double secs = (System.nanoTime() - start) / 1e9;
    stop[0] = true;
    SERVER.closeNative(ss);
    server.join();
    s.nativeFree(c);
    return done / secs;
  }

  static long residentKb() throws Exception {
    String[] f = new String(java.nio.file.Files.readAllBytes(java.nio.file.Paths.get("/proc/self/statm"))).trim()
        .split(" ");
    return Long.parseLong(f[1]) * 4;
  }

  // Opens and closes n native client connections to a native server and
  // reports the resident size as it goes: it must level off.
  static void leak(int n) throws Exception {
    long config = OpenSSLFactory.initConfig(pki + "/server-ec.pem", pki + "/server-ec.key", null, pki + "/inter.pem",
        null, null, null, null, null, true, false, 0x7, false);
    OpenSSLFactory.setNextProtocols(config, OpenSSLFactory.wireProtocols("http/1.1"));
    long ss = nativeListener(config);
    int port = SERVER.getLocalPort(ss);
    AtomicLong served = new AtomicLong();
    boolean[] stop = {false};
    Thread server = nativeServer(ss, config, served, stop);
    JniSocketImpl s = new JniSocketImpl();
    long c = s.nativeAllocate();
    String protos = OpenSSLFactory.wireProtocols("http/1.1");
    byte[] one = {'x'};
    long start = System.nanoTime();
    for (int i = 1; i <= n; i++) {
      if (!s.nativeConnect(c, "127.0.0.1", port) || OpenSSLClientFactory.openClient(c, "localhost", protos) == 0) {
        throw new IllegalStateException("native client handshake failed at " + i);
      }
      s.writeNative(c, one, 0, 1);
      s.nativeClose(c);
      if (i % (n / 10) == 0) {
        System.out.printf("%7d connections  RSS %7d KB  %.0f s%n", i, residentKb(), (System.nanoTime() - start) / 1e9);
      }
    }
    stop[0] = true;
    SERVER.closeNative(ss);
    server.join();
    s.nativeFree(c);
    System.out.printf("served %d%n", served.get());
  }

  // ---- JDK

  static SSLContext jdkContext() throws Exception {
    char[] pw = "changeit".toCharArray();
    KeyStore ks = KeyStore.getInstance("PKCS12");
    try (InputStream in = new FileInputStream(pki + "/server.p12")) {
      ks.load(in, pw);
    }
    KeyManagerFactory kmf = KeyManagerFactory.getInstance(KeyManagerFactory.getDefaultAlgorithm());
    kmf.init(ks, pw);
    KeyStore ts = KeyStore.getInstance("PKCS12");
    try (InputStream in = new FileInputStream(pki + "/trust.p12")) {
      ts.load(in, pw);
    }
    TrustManagerFactory tmf = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
    tmf.init(ts);
    SSLContext ctx = SSLContext.getInstance("TLS");
    ctx.init(kmf.getKeyManagers(), tmf.getTrustManagers(), null);
    return ctx;
  }

  static SSLServerSocket jdkListener(SSLContext ctx) throws Exception {
    SSLServerSocket ss = (SSLServerSocket) ctx.getServerSocketFactory().createServerSocket(0, 128,
        InetAddress.getByName("127.0.0.1"));
    return ss;
  }

  static double bulkJdk(SSLContext ctx, int megabytes) throws Exception {
    SSLServerSocket ss = jdkListener(ctx);
    ss.setEnabledProtocols(new String[] {"TLSv1.3"});
    ss.setEnabledCipherSuites(new String[] {SUITE});
    long total = (long) megabytes << 20;
    AtomicLong received = new AtomicLong();
    Thread server = new Thread(() -> {
      try (SSLSocket s = (SSLSocket) ss.accept()) {
        InputStream in = s.getInputStream();
        byte[] buf = new byte[CHUNK];
        for (int n; received.get() < total && (n = in.read(buf)) > 0; ) {
          received.addAndGet(n);
        }
      } catch (Exception e) {
        throw new RuntimeException(e);
      }
    });
    server.start();
    try (SSLSocket s = (SSLSocket) ctx.getSocketFactory().createSocket("127.0.0.1", ss.getLocalPort())) {
      s.setEnabledCipherSuites(new String[] {SUITE});
      s.startHandshake();
      OutputStream out = s.getOutputStream();
      byte[] buf = new byte[CHUNK];
      long start = System.nanoTime();
      for (long sent = 0; sent < total; sent += buf.length) {
        out.write(buf);
      }
      out.flush();
      server.join();
      double secs = (System.nanoTime() - start) / 1e9;
      ss.close();
      return received.get() / secs / (1 << 20);
    }
  }

  static Thread jdkServer(SSLServerSocket ss, AtomicLong count) {
    Thread t = new Thread(() -> {
      byte[] buf = new byte[1024];
      while (!ss.isClosed()) {
        try (SSLSocket s = (SSLSocket) ss.accept()) {
          s.setTcpNoDelay(true);
          InputStream in = s.getInputStream();
          while (in.read(buf) > 0) {}
          count.incrementAndGet();
        } catch (Exception e) {
          // the client closed without a close-notify, or the listener closed
        }
      }
    });
    t.start();
    return t;
  }

  static double jdkClientHandshakes(SSLContext ctx, int seconds) throws Exception {
    SSLServerSocket ss = jdkListener(ctx);
    AtomicLong served = new AtomicLong();
    Thread server = jdkServer(ss, served);
    long end = System.nanoTime() + seconds * 1_000_000_000L;
    long start = System.nanoTime();
    int done = 0;
    while (System.nanoTime() < end) {
      // A fresh session each time: the client's cache is not consulted.
      try (SSLSocket s = (SSLSocket) ctx.getSocketFactory().createSocket("127.0.0.1", ss.getLocalPort())) {
        s.setTcpNoDelay(true);
        s.startHandshake();
        s.getSession().invalidate();
      }
      done++;
    }
    double secs = (System.nanoTime() - start) / 1e9;
    ss.close();
    server.join();
    return done / secs;
  }

  // ---- handshakes with s_time as the client

  static double handshakes(boolean natives, SSLContext ctx, String kind, int seconds) throws Exception {
    AtomicLong count = new AtomicLong();
    boolean[] stop = {false};
    Thread server;
    int port;
    SSLServerSocket jss = null;
    long ss = 0;
    if (natives) {
      long config = OpenSSLFactory.initConfig(pki + "/server-ec.pem", pki + "/server-ec.key", null,
          pki + "/inter.pem", null, null, null, null, null, true, false, 0x7, false);
      OpenSSLFactory.setSessionCache(config, true, 0);
      ss = nativeListener(config);
      port = SERVER.getLocalPort(ss);
      server = nativeServer(ss, config, count, stop);
    } else {
      jss = jdkListener(ctx);
      port = jss.getLocalPort();
      server = jdkServer(jss, count);
    }
    Process p = new ProcessBuilder("openssl", "s_time", "-connect", "127.0.0.1:" + port, "-tls1_2",
        kind.equals("full") ? "-new" : "-reuse", "-time", String.valueOf(seconds)).redirectErrorStream(true).start();
    long start = System.nanoTime();
    StringBuilder out = new StringBuilder();
    try (BufferedReader r = new BufferedReader(new InputStreamReader(p.getInputStream()))) {
      for (String line; (line = r.readLine()) != null; ) {
        out.append(line).append('\n');
      }
    }
    p.waitFor();
    double secs = (System.nanoTime() - start) / 1e9;
    stop[0] = true;
    if (natives) {
      SERVER.closeNative(ss);
    } else {
      jss.close();
    }
    server.join();
    Matcher m = Pattern.compile("(\\d+) connections in [0-9.]+s").matcher(out);
    long connections = 0;
    while (m.find()) {
      connections += Long.parseLong(m.group(1));
    }
    if (connections == 0) {
      System.err.println(out);
      return 0;
    }
    return connections / secs;
  }
}
