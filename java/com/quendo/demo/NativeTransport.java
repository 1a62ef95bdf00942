package com.quendo.demo;

import com.quendo.jni.JniServerSocketImpl;
import com.quendo.jni.JniSocketImpl;
import com.quendo.jni.SelectManagerJni;
import com.quendo.vfs.OpenSSLFactory;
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
import java.util.concurrent.Executors;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The server on the native libraries, built the way event-driven servers are.
 *
 * <ul>
 *   <li>Accepting threads block in the native accept and hand each connection to one of several
 *       selecting threads, in turn; each selecting thread has a select manager of its own (one per
 *       CPU by default), so no single thread sees every ready connection.
 *   <li>A TLS handshake advances one step at a time on its selecting thread and waits for its
 *       peer parked in the select manager, in whichever direction the step asked for; no thread
 *       waits for a slow or silent client, and no thread hand-off happens before the connection
 *       can be served.
 *   <li>All the connections one select found ready go to the request threads as one batch.
 *   <li>A request thread answers every request a connection has (pipelined ones too), waits a
 *       moment for the next one (a wait kept to the millisecond), and parks the connection again.
 *   <li>Files leave plain connections by sendfile where the build has it, TLS connections through
 *       the TLS library's write.
 * </ul>
 *
 * <p>Without a select manager (the portable build) handshakes run in the first read and an idle
 * connection waits in a blocking read on a thread of its own.
 */
final class NativeTransport implements Transport {
  private static final ThreadLocal<byte[]> FILE_CHUNK = ThreadLocal.withInitial(() -> new byte[65536]);
  /** Closed connection records kept for the next accepts of a listener. */
  private static final int SPARE_RECORDS = 512;

  private final App app;
  private final Certificates certificates;
  private final Options options;
  private final JniServerSocketImpl listeners = new JniServerSocketImpl();
  private final SelectManagerJni select = new SelectManagerJni();
  private final Set<NativeConn> open = ConcurrentHashMap.newKeySet();
  private final List<Thread> threads = new ArrayList<>();
  private final Spares plainSpares = new Spares();
  private final Spares tlsSpares = new Spares();
  private final AtomicInteger nextLoop = new AtomicInteger();
  private final boolean sendfile;
  private final RequestThreads workers;
  private Loop[] loops = new Loop[0];
  private NativeTls tls;
  private long plainSs;
  private long tlsSs;
  private int plainPort = -1;
  private int tlsPort = -1;
  private ExecutorService waiters;
  private volatile boolean running = true;

  NativeTransport(App app, Certificates certificates, Options options) {
    this.app = app;
    this.certificates = certificates;
    this.options = options;
    this.sendfile = listeners.nativeIsSendfileEnabled();
    this.workers = new RequestThreads(options.threads);
  }

  @Override
  public String name() {
    return "native";
  }

  @Override
  public void start(String host, int port, int tlsPort) throws IOException {
    startLoops();
    if (loops.length == 0) {
      // Without a select manager an idle connection waits in a blocking read on a thread of its own.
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

  private void startLoops() throws IOException {
    List<Loop> made = new ArrayList<>();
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
      made.add(new Loop(manager));
    }
    // A manager belongs to the thread that selects on it, so it is set up there.
    CountDownLatch ready = new CountDownLatch(made.size());
    java.util.concurrent.ThreadFactory factory = Threads.daemons("native-selector");
    for (Loop loop : made) {
      Thread t = factory.newThread(() -> {
        select.initNative(loop.manager);
        ready.countDown();
        loop.run();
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
    loops = made.toArray(new Loop[0]);
  }

  private long listen(String host, int port, boolean secure) throws IOException {
    long ss = listeners.bindPort(host, port);
    if (ss == 0) {
      throw ListenFailure.of(host, port, secure ? "--tls-port" : "--port", null);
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
    listeners.nativeListen(ss, 4096);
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
    int n = 0;
    for (Loop loop : loops) {
      n += loop.parked.size();
    }
    return n;
  }

  @Override
  public int openConnections() {
    return open.size();
  }

  @Override
  public void stop() {
    running = false;
    for (Loop loop : loops) {
      for (NativeConn c : loop.parked.values()) {
        if (loop.parked.remove(c.fd, c)) {
          c.close();
        }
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
    for (Runnable dropped : workers.stop(3000)) {
      ((NativeConn) dropped).close();
    }
    plainSpares.freeAll();
    tlsSpares.freeAll();
    if (plainSs != 0) {
      listeners.closeNative(plainSs);
    }
    if (tlsSs != 0) {
      listeners.closeNative(tlsSs);
    }
    for (Loop loop : loops) {
      select.closeNative(loop.manager);
    }
    if (waiters != null) {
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
    if (allStopped) {
      for (Loop loop : loops) {
        select.freeNative(loop.manager);
      }
    }
    plainSpares.freeAll();
    tlsSpares.freeAll();
  }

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
        // No address arrays: this server does not report peers, so the accept skips that work.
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
      Loop loop = loops.length == 0 ? null : loops[Math.floorMod(nextLoop.getAndIncrement(), loops.length)];
      NativeConn c = new NativeConn(rec, secure, loop);
      app.connections.incrementAndGet();
      open.add(c);
      // A fresh connection waits for its first bytes (or TLS hello) in its selecting thread's manager.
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

  private void dispatch(NativeConn c) {
    if (!workers.submit(c)) {
      c.close();
    }
  }

  /** A connection record with its socket object, kept from one connection to the next. */
  private static final class Record {
    final JniSocketImpl sock = new JniSocketImpl();
    final long conn = sock.nativeAllocate();
  }

  /**
   * Closed records of one listener. A record keeps its operations table from one accept to the
   * next, so plain and TLS records stay apart.
   */
  private static final class Spares {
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

  /** One selecting thread and its select manager. */
  private final class Loop {
    final long manager;
    final ConcurrentHashMap<Integer, NativeConn> parked = new ConcurrentHashMap<>();

    Loop(long manager) {
      this.manager = manager;
    }

    void run() {
      long[] ready = new long[1024];
      List<NativeConn> batch = new ArrayList<>();
      long swept = System.currentTimeMillis();
      while (running) {
        int n = select.selectNative(manager, 1000, ready);
        if (n < 0) {
          if (!running) {
            return;
          }
          pause(1);
          continue;
        }
        for (int i = 0; i < n; i++) {
          NativeConn c = parked.remove((int) ready[i]);
          // Handshake steps run here, as an event-driven server runs them: a step never
          // waits, and a connection goes to a request thread only once it can be served.
          if (c != null && (!c.handshaking || c.advanceHandshake())) {
            batch.add(c);
          }
        }
        if (!batch.isEmpty()) {
          if (!workers.submitAll(batch)) {
            batch.forEach(NativeConn::close);
          }
          batch.clear();
        }
        long now = System.currentTimeMillis();
        if (now - swept >= 1000) {
          swept = now;
          // Idle keep-alive connections and handshakes that did not finish in time.
          for (NativeConn c : parked.values()) {
            if (now > c.deadline && parked.remove(c.fd, c)) {
              c.close();
            }
          }
        }
      }
    }
  }

  /** One accepted connection. */
  private final class NativeConn implements Conn, Runnable {
    final Record record;
    final JniSocketImpl sock;
    final long conn;
    final int fd;
    final boolean secure;
    final Loop loop;
    final HttpConnection http;
    /** The handshake has yet to finish through handshake steps. */
    private boolean handshaking;
    private final long handshakeDeadline;
    private boolean registered;
    private boolean waitingToWrite;
    private boolean closed;
    /** When a parked connection is given up. */
    volatile long deadline;
    private boolean filled;

    NativeConn(Record record, boolean secure, Loop loop) {
      this.record = record;
      this.sock = record.sock;
      this.conn = record.conn;
      this.secure = secure;
      this.loop = loop;
      this.fd = sock.getNativeFd(conn);
      this.http = new HttpConnection(this, app, workers::backlog);
      this.handshaking = secure && loop != null;
      this.handshakeDeadline = System.currentTimeMillis() + options.timeoutMs;
    }

    /** The work of a request thread once the connection is ready. */
    @Override
    public void run() {
      if (handshaking && !advanceHandshake()) {
        return;
      }
      http.run();
    }

    /**
     * Steps the handshake until it is done (true), or has parked the connection to wait for its
     * peer, or has failed or run out of time and closed it (false).
     */
    private boolean advanceHandshake() {
      while (true) {
        int r;
        try {
          r = OpenSSLFactory.handshakeStep(conn);
        } catch (Exception e) {
          // OpenSSL's report of a failed handshake; the connection is closed.
          r = OpenSSLFactory.HANDSHAKE_FAILED;
        }
        if (r == OpenSSLFactory.HANDSHAKE_DONE) {
          handshaking = false;
          return true;
        }
        if (r == OpenSSLFactory.HANDSHAKE_FAILED || System.currentTimeMillis() > handshakeDeadline) {
          close();
          return false;
        }
        int direction = r == OpenSSLFactory.HANDSHAKE_WANT_WRITE
            ? SelectManagerJni.WAIT_WRITE : SelectManagerJni.WAIT_READ;
        if (!parkOrReady(direction)) {
          return false;
        }
      }
    }

    /**
     * Parks the connection in its manager to wait in `direction`. True when it is ready that way
     * already and the caller goes on with it; false when it waits (or failed and was closed).
     */
    private boolean parkOrReady(int direction) {
      if (!running) {
        close();
        return false;
      }
      deadline = handshaking ? handshakeDeadline : System.currentTimeMillis() + options.timeoutMs;
      boolean first = !registered;
      // Leaving a wait for output changes the registration back; otherwise it stays as it is.
      boolean change = direction == SelectManagerJni.WAIT_WRITE || waitingToWrite;
      registered = true;
      waitingToWrite = direction == SelectManagerJni.WAIT_WRITE;
      // In the map before the registration: the selector may report the descriptor at once,
      // and from then on the connection belongs to whoever takes it out of the map.
      loop.parked.put(fd, this);
      int r;
      try {
        r = change ? select.waitNative(loop.manager, fd, first, direction) : select.addNative(loop.manager, fd, first);
      } catch (Exception e) {
        r = -1;
      }
      // A registration made or changed just now reports what is ready already, as the
      // edge of the next select; only a registration left as it was needs the caller.
      if (r == 0 || (r > 0 && (first || change)) || !loop.parked.remove(fd, this)) {
        return false;
      }
      if (r < 0) {
        close();
        return false;
      }
      return true;
    }

    @Override
    public int read(byte[] buf, int off, int len) {
      // With the select manager a read waits only briefly (the connection parks
      // after that); without it the read waits the idle timeout and then gives up.
      int n = sock.readNative(conn, buf, off, len, loop != null ? options.idleWaitMs : options.timeoutMs);
      // A read that filled what was asked may have left the rest of a TLS record in OpenSSL.
      filled = secure && n == len;
      if (n > 0) {
        return n;
      }
      return n == JniSocketImpl.RESULT_TIMEOUT && loop != null ? IDLE : -1;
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
      if (loop == null) {
        if (!running) {
          close();
          return;
        }
        try {
          waiters.execute(this);
        } catch (RejectedExecutionException e) {
          close();
        }
        return;
      }
      if (parkOrReady(SelectManagerJni.WAIT_READ)) {
        dispatch(this);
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
