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
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The server on the native libraries, as per-CPU loops (see {@link EventLoop}): each loop thread
 * has a select manager of its own and owns its connections from accept to close. Every loop
 * watches the one listener of each port and takes one connection per turn, and the connections
 * taken go to the loops in turn (registered in the owner's manager, queued for it), so every loop
 * owns as many whichever loop the scheduler ran first; with {@code --listeners per-loop} each loop has
 * a {@code SO_REUSEPORT} listener of its own instead, and the kernel spreads connections by their
 * addresses (each such TLS listener then has a TLS context of its own, so a session resumes only
 * on the loop that made it). A loop runs TLS handshakes one step at a time, and reads, answers
 * and writes without waiting. Only a large file over a plain connection (sendfile) and the drain before a close
 * leave a loop, for a worker thread.
 *
 * <p>Without a select manager (the portable build) accepting threads block in the native accept,
 * handshakes run in the first read, and each connection is served by a thread of its own with the
 * blocking reads and writes.
 */
final class NativeTransport implements Transport, EventLoop.Context {
  private static final ThreadLocal<byte[]> FILE_CHUNK = ThreadLocal.withInitial(() -> new byte[65536]);
  /** Closed connection records kept for the next accepts of a listener. */
  private static final int SPARE_RECORDS = 512;

  private final App app;
  private final Certificates certificates;
  private final Options options;
  private final JniServerSocketImpl listeners = new JniServerSocketImpl();
  private final SelectManagerJni select = new SelectManagerJni();
  /** Connections of the blocking (portable) path. */
  private final Set<NativeConn> open = ConcurrentHashMap.newKeySet();
  private final List<Thread> threads = new ArrayList<>();
  private final List<Long> bound = new ArrayList<>();
  private final Spares plainSpares = new Spares();
  private final Spares tlsSpares = new Spares();
  private final boolean sendfile;
  private final AtomicInteger nextLoop = new AtomicInteger();
  private EventLoop[] loops = new EventLoop[0];
  private NativeTls tls;
  private int plainPort = -1;
  private int tlsPort = -1;
  /** Threads for work that may block long: the portable path's connections, and the loops' files. */
  // Kept for minutes once made: a thread made again for each large file would cost more than the file.
  private final ExecutorService waiters = new ThreadPoolExecutor(0, Integer.MAX_VALUE, 10, TimeUnit.MINUTES,
      new SynchronousQueue<>(), Threads.daemons("native-worker"));
  private volatile boolean running = true;

  NativeTransport(App app, Certificates certificates, Options options) {
    this.app = app;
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
    List<Long> managers = new ArrayList<>();
    for (int i = 0; i < options.selectors; i++) {
      long manager;
      try {
        manager = select.createNative();
      } catch (UnsatisfiedLinkError e) {
        manager = 0;
      }
      if (manager == 0) {
        break;
      }
      managers.add(manager);
    }
    loops = new EventLoop[managers.size()];
    for (int i = 0; i < loops.length; i++) {
      loops[i] = new EventLoop(this, managers.get(i));
    }
    if (port >= 0) {
      plainPort = listenAll(host, port, false);
    }
    if (tlsPort >= 0) {
      this.tlsPort = listenAll(host, tlsPort, true);
    }
    startLoops();
  }

  /** Opens the listeners of one port and returns the bound port. */
  private int listenAll(String host, int port, boolean secure) throws IOException {
    if (loops.length == 0) {
      long ss = listen(host, port, secure, false);
      for (int i = 0; i < options.acceptors; i++) {
        Thread t = Threads.daemons(secure ? "native-accept-tls" : "native-accept")
            .newThread(() -> acceptLoop(ss, secure));
        t.start();
        threads.add(t);
      }
      return listeners.getLocalPort(ss);
    }
    if (options.sharedListener) {
      long ss = listen(host, port, secure, false);
      for (EventLoop loop : loops) {
        loop.listen(ss, listeners.nativeGetSystemFD(ss), secure, true);
      }
      return listeners.getLocalPort(ss);
    }
    int bound = port;
    for (EventLoop loop : loops) {
      long ss = listen(host, bound, secure, true);
      bound = listeners.getLocalPort(ss);
      loop.listen(ss, listeners.nativeGetSystemFD(ss), secure, false);
    }
    return bound;
  }

  private void startLoops() throws IOException {
    // A manager belongs to the thread that selects on it, so it is set up there.
    CountDownLatch ready = new CountDownLatch(loops.length);
    AtomicInteger failed = new AtomicInteger();
    java.util.concurrent.ThreadFactory factory = Threads.daemons("native-loop");
    for (EventLoop loop : loops) {
      Thread t = factory.newThread(() -> {
        boolean ok;
        try {
          select.initNative(loop.manager);
          ok = loop.watchListeners();
        } catch (RuntimeException e) {
          ok = false;
        }
        if (!ok) {
          failed.incrementAndGet();
        }
        ready.countDown();
        if (ok) {
          loop.run();
        }
      });
      t.start();
      threads.add(t);
    }
    try {
      ready.await();
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      throw new IOException("interrupted while starting");
    }
    if (failed.get() > 0) {
      stop();
      throw new IOException("cannot watch the listeners in the loops' select managers");
    }
  }

  private long listen(String host, int port, boolean secure, boolean shared) throws IOException {
    long ss = shared ? listeners.bindPortShared(host, port) : listeners.bindPort(host, port);
    if (ss == 0) {
      throw ListenFailure.of(host, port, secure ? "--tls-port" : "--port", null);
    }
    bound.add(ss);
    listeners.nativeSetConnectionSocketTimeout(ss, options.timeoutMs);
    listeners.nativeSetTcpNoDelay(ss, true);
    if (secure) {
      if (tls == null) {
        tls = new NativeTls(certificates);
      }
      tls.bind(ss);
    } else if (listeners.nativeIsCorkEnabled()) {
      // A head and the file after it then leave in full segments (the sendfile path corks).
      listeners.nativeSetTcpCork(ss, true);
    }
    listeners.nativeListen(ss, 4096);
    return ss;
  }

  // ---- what the loops share

  @Override
  public App app() {
    return app;
  }

  @Override
  public Options options() {
    return options;
  }

  @Override
  public SelectManagerJni select() {
    return select;
  }

  @Override
  public boolean openTls(long conn) {
    return tls.open(conn);
  }

  @Override
  public Spares spares(boolean secure) {
    return secure ? tlsSpares : plainSpares;
  }

  @Override
  public boolean sendfile() {
    return sendfile;
  }

  @Override
  public java.util.concurrent.Executor workers() {
    return waiters;
  }

  @Override
  public boolean running() {
    return running;
  }

  @Override
  public EventLoop next() {
    return loops[Math.floorMod(nextLoop.getAndIncrement(), loops.length)];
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
    int n = 0;
    for (EventLoop loop : loops) {
      n += loop.parkedConnections();
    }
    return n;
  }

  @Override
  public int openConnections() {
    int n = open.size();
    for (EventLoop loop : loops) {
      n += loop.openConnections();
    }
    return n;
  }

  @Override
  public void stop() {
    running = false;
    // The loops close their connections as they stop; a connection on a worker (a file, a drain)
    // finishes it and is closed there. A listener is closed only once no connection accepted
    // from it is left, since a TLS connection consults its listener.
    for (EventLoop loop : loops) {
      select.closeNative(loop.manager);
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
    waiters.shutdown();
    try {
      waiters.awaitTermination(3000, TimeUnit.MILLISECONDS);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    if (allStopped && waiters.isTerminated()) {
      for (EventLoop loop : loops) {
        loop.closeLeft();
      }
    }
    long deadline = System.currentTimeMillis() + 3000;
    while (openConnections() > 0 && System.currentTimeMillis() < deadline
        && !Thread.currentThread().isInterrupted()) {
      pause(10);
    }
    if (openConnections() > 0 || !waiters.isTerminated()) {
      System.err.println("native transport: " + openConnections()
          + " connections still busy; leaving the listeners open");
      return;
    }
    plainSpares.freeAll();
    tlsSpares.freeAll();
    for (long ss : bound) {
      listeners.closeNative(ss);
    }
    if (allStopped) {
      for (EventLoop loop : loops) {
        select.freeNative(loop.manager);
      }
    }
  }

  /** The accepting thread of the portable path: each connection gets a thread of its own. */
  private void acceptLoop(long ss, boolean secure) {
    Spares spares = secure ? tlsSpares : plainSpares;
    while (running) {
      Record rec = spares.take();
      if (rec == null) {
        System.err.println("native accept: out of memory");
        return;
      }
      boolean ok;
      try {
        ok = rec.sock.nativeAccept(ss, rec.conn, null, null);
      } catch (RuntimeException e) {
        ok = false;
      }
      if (!ok || !running || (secure && !tls.open(rec.conn))) {
        rec.sock.nativeClose(rec.conn);
        spares.give(rec, running);
        if (!ok && running) {
          // Out of descriptors, or a like failure that repeats at once: do not spin on it.
          pause(10);
        }
        continue;
      }
      NativeConn c = new NativeConn(rec, secure);
      app.connections.incrementAndGet();
      open.add(c);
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

  /** A connection record with its socket object, kept from one connection to the next. */
  static final class Record {
    final JniSocketImpl sock = new JniSocketImpl();
    final long conn = sock.nativeAllocate();
  }

  /**
   * Closed records of one listener. A record keeps its operations table from one accept to the
   * next, so plain and TLS records stay apart.
   */
  static final class Spares {
    private final ConcurrentLinkedQueue<Record> queue = new ConcurrentLinkedQueue<>();
    private final AtomicInteger count = new AtomicInteger();

    /** A spare record, or a new one; null when none can be made. */
    Record take() {
      Record r = queue.poll();
      if (r != null) {
        count.decrementAndGet();
        return r;
      }
      r = new Record();
      return r.conn != 0 ? r : null;
    }

    /** Keeps a closed record for a later accept, or frees it. */
    void give(Record r, boolean keep) {
      if (keep && count.incrementAndGet() <= SPARE_RECORDS) {
        queue.offer(r);
        return;
      }
      if (keep) {
        count.decrementAndGet();
      }
      r.sock.nativeFree(r.conn);
    }

    void freeAll() {
      for (Record r; (r = queue.poll()) != null; ) {
        count.decrementAndGet();
        r.sock.nativeFree(r.conn);
      }
    }
  }

  /** One connection of the portable path, served by blocking reads and writes on its own thread. */
  private final class NativeConn implements Conn, Runnable {
    final Record record;
    final JniSocketImpl sock;
    final long conn;
    final boolean secure;
    final HttpConnection http;
    private boolean closed;

    NativeConn(Record record, boolean secure) {
      this.record = record;
      this.sock = record.sock;
      this.conn = record.conn;
      this.secure = secure;
      this.http = new HttpConnection(this, app, () -> false);
    }

    @Override
    public void run() {
      http.run();
    }

    @Override
    public int read(byte[] buf, int off, int len) {
      // A thread per connection: the read waits the idle timeout, and then gives up.
      int n = sock.readNative(conn, buf, off, len, options.timeoutMs);
      return n > 0 ? n : -1;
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
      // Called once, at the accept: the connection's thread then reads until it closes.
      if (!running) {
        close();
        return;
      }
      try {
        waiters.execute(this);
      } catch (RejectedExecutionException e) {
        close();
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
      (secure ? tlsSpares : plainSpares).give(record, running);
    }

    @Override
    public boolean secure() {
      return secure;
    }

    @Override
    public boolean buffered() {
      return false;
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
