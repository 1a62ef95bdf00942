// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import com.quendo.jni.JniSocketImpl;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;

/**
 * The server on the native libraries where no select manager exists (the portable build):
 * accepting threads block in the native accept, handshakes run in the first read, and each
 * connection is served by a thread of its own with the blocking reads and writes.
 */
final class ThreadedNativeTransport extends ListeningTransport {
  private static final ThreadLocal<byte[]> FILE_CHUNK = ThreadLocal.withInitial(() -> new byte[65536]);

  private final App app;
  private final Options options;
  private final NativeListeners listeners;
  private final Set<NativeConn> open = ConcurrentHashMap.newKeySet();
  private final List<Thread> threads = new ArrayList<>();
  private final RecordPool plainSpares = new RecordPool();
  private final RecordPool tlsSpares = new RecordPool();
  private final boolean sendfile;
  /** One thread per connection, kept for minutes once made. */
  private final ExecutorService workers = new ThreadPoolExecutor(0, Integer.MAX_VALUE, 10, TimeUnit.MINUTES,
      new SynchronousQueue<>(), Threads.daemons("native-worker"));
  private volatile boolean running = true;

  ThreadedNativeTransport(App app, Certificates certificates, Options options) {
    this.app = app;
    this.options = options;
    this.listeners = new NativeListeners(certificates, options);
    this.sendfile = listeners.sendfile();
  }

  @Override
  public String name() {
    return "native";
  }

  @Override
  int listenAll(String host, int port, boolean secure) throws IOException {
    long ss = listeners.listen(host, port, secure, false);
    for (int i = 0; i < options.acceptors; i++) {
      Thread t = Threads.daemons(secure ? "native-accept-tls" : "native-accept")
          .newThread(() -> acceptLoop(ss, secure));
      t.start();
      threads.add(t);
    }
    return listeners.port(ss);
  }

  @Override
  public int openConnections() {
    return open.size();
  }

  @Override
  public int parkedConnections() {
    // Every connection has its thread, waiting in a read or serving.
    return 0;
  }

  @Override
  public void stop() {
    running = false;
    // A connection's thread finishes what it does and closes it. A listener is closed only once
    // no connection accepted from it is left, since a TLS connection consults its listener.
    Quietly.join(threads, 3000);
    Quietly.shutdown(workers, 3000);
    if (!Quietly.await(open::isEmpty, 3000) || !workers.isTerminated()) {
      System.err.println("native transport: " + open.size() + " connections still busy; leaving the listeners open");
      return;
    }
    plainSpares.freeAll();
    tlsSpares.freeAll();
    listeners.closeAll();
  }

  /** The accepting thread: each connection gets a thread of its own. */
  private void acceptLoop(long ss, boolean secure) {
    RecordPool spares = secure ? tlsSpares : plainSpares;
    while (running) {
      RecordPool.Record rec = spares.take();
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
      if (!ok || !running || (secure && !listeners.openTls(rec.conn))) {
        rec.sock.nativeClose(rec.conn);
        spares.give(rec, running);
        if (!ok && running) {
          // Out of descriptors, or a like failure that repeats at once: do not spin on it.
          Quietly.pause(10);
        }
        continue;
      }
      NativeConn c = new NativeConn(rec, secure);
      app.connections.incrementAndGet();
      open.add(c);
      c.park();
    }
  }

  /** One connection, served by blocking reads and writes on its own thread. */
  private final class NativeConn implements Conn, Runnable {
    final RecordPool.Record record;
    final JniSocketImpl sock;
    final long conn;
    final boolean secure;
    final HttpConnection http;
    private boolean closed;

    NativeConn(RecordPool.Record record, boolean secure) {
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
        workers.execute(this);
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
      return secure ? NativeTls.summary(sock, conn) : null;
    }
  }
}
