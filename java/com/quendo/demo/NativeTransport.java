package com.quendo.demo;

import com.quendo.jni.JniServerSocketImpl;
import com.quendo.jni.JniSocketImpl;
import com.quendo.jni.SelectManagerJni;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.RejectedExecutionException;

/**
 * The server on the native libraries: accepting threads block in the native
 * accept, request threads read and write through the connection natives, idle
 * keep-alive connections wait in the epoll select manager, files leave plain
 * connections by sendfile (when the build has it) and TLS connections through
 * the TLS library's write.
 */
final class NativeTransport implements Transport {
  /** Result code of a connection read that timed out. */
  private static final ThreadLocal<byte[]> FILE_CHUNK = ThreadLocal.withInitial(() -> new byte[65536]);

  private final App app;
  private final ExecutorService workers;
  private final java.util.function.BooleanSupplier busy;
  private final Certificates certificates;
  private final Options options;
  private final JniServerSocketImpl listeners = new JniServerSocketImpl();
  private final SelectManagerJni select = new SelectManagerJni();
  private final ConcurrentHashMap<Integer, NativeConn> parked = new ConcurrentHashMap<>();
  private final Set<NativeConn> open = ConcurrentHashMap.newKeySet();
  private final List<Thread> threads = new ArrayList<>();
  private final boolean sendfile;
  private NativeTls tls;
  private long plainSs;
  private long tlsSs;
  private int plainPort = -1;
  private int tlsPort = -1;
  private long manager;
  private ExecutorService waiters;
  private volatile boolean running = true;

  NativeTransport(App app, ExecutorService workers, Certificates certificates, Options options) {
    this.app = app;
    this.workers = workers;
    this.busy = Server.backlog(workers);
    this.certificates = certificates;
    this.options = options;
    this.sendfile = listeners.nativeIsSendfileEnabled();
  }

  @Override
  public String name() {
    return "native";
  }

  @Override
  public void start(String host, int port, int tlsPort) throws IOException {
    try {
      manager = select.createNative();
    } catch (UnsatisfiedLinkError e) {
      manager = 0;
    }
    if (manager != 0) {
      // The manager belongs to the thread that selects on it, so it is set up there.
      CountDownLatch ready = new CountDownLatch(1);
      Thread selector = Threads.daemons("native-selector").newThread(() -> {
        select.initNative(manager);
        ready.countDown();
        selectLoop();
      });
      selector.start();
      threads.add(selector);
      try {
        ready.await();
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
        throw new IOException("interrupted while starting");
      }
    } else {
      // Without epoll (the portable build) an idle connection waits in a blocking
      // read on a thread of its own.
      waiters = Executors.newCachedThreadPool(Threads.daemons("native-wait"));
    }
    if (port >= 0) {
      plainSs = listen(host, port, false);
      plainPort = listeners.getLocalPort(plainSs);
    }
    if (tlsPort >= 0) {
      tlsSs = listen(host, tlsPort, true);
      this.tlsPort = listeners.getLocalPort(tlsSs);
    }
  }

  private long listen(String host, int port, boolean secure) throws IOException {
    long ss = listeners.bindPort(host, port);
    if (ss == 0) {
      throw new IOException("cannot listen on " + host + ":" + port);
    }
    listeners.nativeSetConnectionSocketTimeout(ss, options.timeoutMs);
    listeners.nativeSetTcpNoDelay(ss, true);
    if (secure) {
      if (tls == null) {
        tls = new NativeTls(certificates);
      }
      tls.bind(ss);
    } else if (listeners.nativeIsCorkEnabled()) {
      // A head and the file after it then leave in full segments.
      listeners.nativeSetTcpCork(ss, true);
    }
    listeners.nativeListen(ss, 1024);
    java.util.concurrent.ThreadFactory factory =
        Threads.daemons(secure ? "native-accept-tls" : "native-accept");
    for (int i = 0; i < options.acceptors; i++) {
      Thread t = factory.newThread(() -> acceptLoop(ss, secure));
      t.start();
      threads.add(t);
    }
    return ss;
  }

  @Override
  public int plainPort() {
    return plainPort;
  }

  @Override
  public int tlsPort() {
    return tlsPort;
  }

  @Override
  public int parkedConnections() {
    return parked.size();
  }

  @Override
  public int openConnections() {
    return open.size();
  }

  @Override
  public void stop() {
    running = false;
    for (NativeConn c : open) {
      if (parked.remove(c.fd, c)) {
        c.close();
      }
    }
    // Connections busy on a request thread finish it and close (the application
    // no longer keeps them alive). A listener is closed only once no connection
    // accepted from it is left, since a TLS connection consults its listener.
    long deadline = System.currentTimeMillis() + 3000;
    while (!open.isEmpty() && System.currentTimeMillis() < deadline
        && !Thread.currentThread().isInterrupted()) {
      pause(10);
    }
    if (!open.isEmpty()) {
      System.err.println("native transport: " + open.size()
          + " connections still busy; leaving the listeners open");
      return;
    }
    if (plainSs != 0) {
      listeners.closeNative(plainSs);
    }
    if (tlsSs != 0) {
      listeners.closeNative(tlsSs);
    }
    if (manager != 0) {
      select.closeNative(manager);
    } else {
      waiters.shutdown();
    }
    boolean allStopped = true;
    for (Thread t : threads) {
      try {
        t.join(3000);
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
      allStopped &= !t.isAlive();
    }
    if (allStopped && manager != 0) {
      select.freeNative(manager);
    }
  }

  private void acceptLoop(long ss, boolean secure) {
    while (running) {
      JniSocketImpl sock = new JniSocketImpl();
      long conn = sock.nativeAllocate();
      if (conn == 0) {
        System.err.println("native accept: out of memory");
        return;
      }
      boolean ok;
      try {
        // No address arrays: this server does not report peers, so the accept skips that work.
        ok = sock.nativeAccept(ss, conn, null, null);
      } catch (RuntimeException e) {
        ok = false;
      }
      if (!ok || !running || (secure && !tls.open(conn))) {
        sock.nativeFree(conn);
        if (!ok && running) {
          // Out of descriptors, or a like failure that repeats at once: do not spin on it.
          pause(10);
        }
        continue;
      }
      NativeConn c = new NativeConn(sock, conn, secure);
      app.connections.incrementAndGet();
      open.add(c);
      // A fresh connection waits for its first bytes (or TLS hello) in the manager.
      c.park();
    }
  }

  private static void pause(int ms) {
    try {
      Thread.sleep(ms);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  private void selectLoop() {
    long[] ready = new long[1024];
    long swept = System.currentTimeMillis();
    while (running) {
      long now = System.currentTimeMillis();
      if (now - swept >= 1000) {
        swept = now;
        for (NativeConn c : parked.values()) {
          if (now - c.parkedAt > options.timeoutMs && parked.remove(c.fd, c)) {
            c.close();
          }
        }
      }
      int n = select.selectNative(manager, 1000, ready);
      if (n < 0) {
        if (!running) {
          return;
        }
        continue;
      }
      for (int i = 0; i < n; i++) {
        NativeConn c = parked.remove((int) ready[i]);
        if (c != null) {
          dispatch(c);
        }
      }
    }
  }

  private void dispatch(NativeConn c) {
    try {
      workers.execute(c.http);
    } catch (RejectedExecutionException e) {
      c.close();
    }
  }

  /** One accepted connection record. */
  private final class NativeConn implements Conn {
    final JniSocketImpl sock;
    final long conn;
    final int fd;
    final boolean secure;
    final HttpConnection http;
    private boolean registered;
    private boolean closed;
    /** When the connection was parked, for the idle timeout. */
    volatile long parkedAt;
    private boolean filled;

    NativeConn(JniSocketImpl sock, long conn, boolean secure) {
      this.sock = sock;
      this.conn = conn;
      this.secure = secure;
      this.fd = sock.getNativeFd(conn);
      this.http = new HttpConnection(this, app, busy);
    }

    @Override
    public int read(byte[] buf, int off, int len) {
      // With the select manager a read waits only briefly (the connection parks
      // after that); without it the read waits the idle timeout and then gives up.
      int n = sock.readNative(conn, buf, off, len, manager != 0 ? options.idleWaitMs : options.timeoutMs);
      // A read that filled what was asked may have left the rest of a TLS record in OpenSSL.
      filled = secure && n == len;
      if (n > 0) {
        return n;
      }
      return n == JniSocketImpl.RESULT_TIMEOUT && manager != 0 ? IDLE : -1;
    }

    @Override
    public void write(byte[] head, byte[] body, int off, int len) throws IOException {
      int n = len == 0
          ? sock.writeNative(conn, head, 0, head.length)
          : sock.writeNative2(conn, head, 0, head.length, body, off, len);
      if (n < 0) {
        throw new IOException("write failed (" + n + ")");
      }
    }

    @Override
    public void sendFile(byte[] head, Path file, long length) throws IOException {
      long sent = 0;
      boolean headSent = false;
      if (sendfile && !secure) {
        byte[] name = file.toAbsolutePath().toString().getBytes(StandardCharsets.UTF_8);
        int n = sock.writeSendfileNative(conn, head, 0, head.length, name, name.length, length);
        if (n < 0) {
          throw new IOException("sendfile failed (" + n + ")");
        }
        sent = n;
        headSent = true;
      }
      if (sent < length) {
        streamFile(headSent ? null : head, file, sent, length);
      }
    }

    /** Sends the file from {@code from} through the connection's write (TLS, or no sendfile). */
    private void streamFile(byte[] head, Path file, long from, long length) throws IOException {
      byte[] chunk = FILE_CHUNK.get();
      try (RandomAccessFile f = new RandomAccessFile(file.toFile(), "r")) {
        f.seek(from);
        long left = length - from;
        while (left > 0) {
          int want = (int) Math.min(chunk.length, left);
          f.readFully(chunk, 0, want);
          if (head != null) {
            write(head, chunk, 0, want);
            head = null;
          } else {
            int n = sock.writeNative(conn, chunk, 0, want);
            if (n < 0) {
              throw new IOException("write failed (" + n + ")");
            }
          }
          left -= want;
        }
      }
    }

    @Override
    public void park() {
      if (!running) {
        close();
        return;
      }
      if (manager == 0) {
        parked.put(fd, this);
        try {
          waiters.execute(() -> {
            if (parked.remove(fd, this)) {
              http.run();
            }
          });
        } catch (RejectedExecutionException e) {
          parked.remove(fd, this);
          close();
        }
        return;
      }
      boolean first = !registered;
      registered = true;
      parkedAt = System.currentTimeMillis();
      // In the map before the registration: the selector may report the descriptor at once.
      parked.put(fd, this);
      int r;
      try {
        r = select.addNative(manager, fd, first);
      } catch (Exception e) {
        r = -1;
      }
      if (r != 0 && parked.remove(fd, this)) {
        if (r > 0) {
          dispatch(this);
        } else {
          close();
        }
      }
    }

    @Override
    public void shutdownOutput() {
      sock.nativeCloseWrite(conn);
    }

    @Override
    public void close() {
      synchronized (this) {
        if (closed) {
          return;
        }
        closed = true;
      }
      open.remove(this);
      sock.nativeClose(conn);
      sock.nativeFree(conn);
    }

    @Override
    public boolean secure() {
      return secure;
    }

    @Override
    public boolean buffered() {
      return filled;
    }

    @Override
    public String tlsSummary() {
      if (!secure) {
        return null;
      }
      String cipher = sock.getCipher(conn);
      String alpn = sock.getInfoString(conn, "negotiated-protocol");
      return NativeTls.versionOf(cipher) + " " + cipher + " (" + sock.getCipherBits(conn)
          + " bits) alpn=" + (alpn == null ? "none" : alpn);
    }
  }
}
