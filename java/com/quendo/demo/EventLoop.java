package com.quendo.demo;

import com.quendo.jni.JniSocketImpl;
import com.quendo.jni.SelectManagerJni;
import com.quendo.vfs.OpenSSLFactory;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.Executor;
import java.util.concurrent.RejectedExecutionException;

/**
 * One loop thread of the native transport and the connections it owns, from accept to close, in
 * the manner of nginx's workers and Netty's event loops.
 *
 * <p>The loop waits in its own select manager, whose registrations are edge-triggered: a
 * connection is registered once, at its accept, and is reported again only when new input (or,
 * while it waits to write, new room) arrives. So a connection is read until the socket is empty
 * (a short plain read, or a wait code), and is then simply left alone: parking costs no system
 * call. Requests are parsed and answered on the loop; the answers of pipelined requests are
 * gathered and written together, in order. A write that does not fit keeps the rest and waits for
 * room in the same manager, and no further request of that connection is read meanwhile.
 *
 * <p>Two kinds of work may wait long and leave the loop for a worker thread, using the blocking
 * natives: a large file on a plain connection (sendfile), and the drain of a client's unread
 * input before a close. The loop takes no notice of the connection until the worker hands it back
 * by changing its registration to wait for output, which reports it to the loop as soon as the
 * socket has room. A large file over TLS is streamed from the loop, one chunk per chance to write.
 */
final class EventLoop implements Runnable {
  /** Shared by every loop of one transport. */
  interface Context {
    App app();

    Options options();

    SelectManagerJni select();

    /** Switches an accepted connection to TLS; false when the TLS library refused it. */
    boolean openTls(long conn);

    NativeTransport.Spares spares(boolean secure);

    boolean sendfile();

    /** Threads for the work that can block long. */
    Executor workers();

    boolean running();

    /** The loop to own the next accepted connection: the loops in turn. */
    EventLoop next();
  }

  /** Plain and TLS listeners this loop accepts from: their descriptors and records. */
  private static final class Listener {
    final long ss;
    final int fd;
    final boolean secure;
    /** Watched by every loop: each takes one connection per turn, so the idle ones take most. */
    final boolean shared;
    /** Connections may be waiting that no new edge will report. */
    boolean stalled;

    Listener(long ss, int fd, boolean secure, boolean shared) {
      this.ss = ss;
      this.fd = fd;
      this.secure = secure;
      this.shared = shared;
    }
  }

  private static final int CHUNK = 65536;

  final long manager;
  private final Context cx;
  private final SelectManagerJni select;
  private final App app;
  private final int timeoutMs;
  private final List<Listener> listeners = new ArrayList<>();
  /** The loop's connections by descriptor; touched by the loop thread only. */
  private LoopConn[] byFd = new LoopConn[1024];
  /** Input of the connection being served; a partial request is copied out when it parks. */
  private final byte[] in = new byte[HttpRequest.MAX_HEAD];
  /** Answers gathered for one write. */
  private final byte[] out = new byte[4 * CHUNK];
  private int outLen;
  private long now = System.currentTimeMillis();
  /** Connections another loop accepted for this one, already registered in its manager. */
  private final ConcurrentLinkedQueue<LoopConn> incoming = new ConcurrentLinkedQueue<>();
  private volatile int open;
  private volatile int away;
  private boolean acceptStalled;

  EventLoop(Context cx, long manager) {
    this.cx = cx;
    this.manager = manager;
    this.select = cx.select();
    this.app = cx.app();
    this.timeoutMs = cx.options().timeoutMs;
  }

  /** Adds a listener before the loop starts; its readiness reports waiting connections. */
  void listen(long ss, int fd, boolean secure, boolean shared) {
    listeners.add(new Listener(ss, fd, secure, shared));
  }

  /** Watches the listeners, on the loop's thread once its manager is set up; false on failure. */
  boolean watchListeners() {
    for (Listener l : listeners) {
      try {
        if (select.addNative(manager, l.fd, true) < 0) {
          return false;
        }
      } catch (Exception e) {
        return false;
      }
    }
    return true;
  }

  /**
   * Closes the connections left once the loop thread has ended and the workers are done: those
   * that were away on a worker when the loop stopped.
   */
  void closeLeft() {
    takeIncoming();
    for (LoopConn c : byFd) {
      if (c != null) {
        c.close();
      }
    }
  }

  int openConnections() {
    return open;
  }

  /** Connections that wait for their next request (not those away on a worker). */
  int parkedConnections() {
    return Math.max(0, open - away);
  }

  @Override
  public void run() {
    long[] ready = new long[1024];
    long swept = now;
    try {
      while (cx.running()) {
        int n = select.selectNative(manager, acceptStalled ? 0 : 1000, ready);
        now = System.currentTimeMillis();
        if (n < 0) {
          if (!cx.running()) {
            break;
          }
          pause(1);
          continue;
        }
        if (!incoming.isEmpty()) {
          takeIncoming();
        }
        for (int i = 0; i < n; i++) {
          int fd = (int) ready[i];
          LoopConn c = fd < byFd.length ? byFd[fd] : null;
          if (c == null && !incoming.isEmpty()) {
            takeIncoming();
            c = fd < byFd.length ? byFd[fd] : null;
          }
          if (c != null) {
            c.ready();
          } else {
            acceptFrom(fd);
          }
        }
        if (acceptStalled) {
          retryStalledAccepts();
        }
        if (now - swept >= 1000) {
          swept = now;
          sweep();
        }
      }
    } finally {
      for (LoopConn c : byFd) {
        if (c != null && !c.away) {
          c.close();
        }
      }
    }
  }

  private static void pause(int ms) {
    try {
      Thread.sleep(ms);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  /** Idle keep-alive connections, stuck writes and handshakes past their time are closed. */
  private void sweep() {
    for (LoopConn c : byFd) {
      if (c != null && (!c.away || c.returned) && now > c.deadline) {
        if (c.away) {
          c.away = false;
          away--;
        }
        c.close();
      }
    }
  }

  // ---- accept

  private void acceptFrom(int fd) {
    for (Listener l : listeners) {
      if (l.fd == fd) {
        acceptAll(l);
        return;
      }
    }
  }

  private void retryStalledAccepts() {
    acceptStalled = false;
    for (Listener l : listeners) {
      if (l.stalled) {
        acceptAll(l);
      }
    }
  }

  /**
   * Takes the connections waiting on the listener. Its readiness is an edge, reported once for
   * all of them, so what is left (a shared listener's turn is one connection; a failure, such as
   * running out of descriptors) is tried again after the next select, which then does not wait.
   */
  private void acceptAll(Listener l) {
    l.stalled = false;
    NativeTransport.Spares spares = cx.spares(l.secure);
    for (int taken = 0; cx.running(); taken++) {
      if (l.shared && taken > 0) {
        l.stalled = acceptStalled = true;
        return;
      }
      NativeTransport.Record rec = spares.take();
      if (rec == null) {
        l.stalled = acceptStalled = true;
        return;
      }
      int r;
      try {
        // No address arrays: this server does not report peers, so the accept skips that work.
        r = rec.sock.acceptNow(l.ss, rec.conn, null, null);
      } catch (Exception e) {
        r = -1;
      }
      if (r != 1) {
        spares.give(rec, true);
        if (r < 0) {
          l.stalled = acceptStalled = true;
          // Out of descriptors repeats at once: do not spin on it.
          pause(5);
        }
        return;
      }
      if (l.secure && !cx.openTls(rec.conn)) {
        rec.sock.nativeClose(rec.conn);
        spares.give(rec, true);
        continue;
      }
      EventLoop owner = l.shared ? cx.next() : this;
      if (owner == this) {
        adopt(new LoopConn(rec, l.secure), true);
      } else {
        owner.handOver(rec, l.secure);
      }
    }
  }

  /**
   * Gives this loop a connection another loop accepted, so that every loop owns as many: the
   * connection is queued first and registered after, so the loop finds it in the queue whenever
   * the registration reports it (at once, with a hello or request already there).
   */
  private void handOver(NativeTransport.Record rec, boolean secure) {
    LoopConn c = new LoopConn(rec, secure);
    incoming.offer(c);
    try {
      if (c.fd >= 0) {
        select.addNative(manager, c.fd, true);
      }
    } catch (Exception e) {
      // Never reported: the sweep closes it once its time is up.
    }
  }

  private void takeIncoming() {
    for (LoopConn c; (c = incoming.poll()) != null; ) {
      adopt(c, false);
    }
  }

  private void adopt(LoopConn c, boolean register) {
    int fd = c.fd;
    if (fd < 0) {
      c.closed = true;
      c.sock.nativeClose(c.conn);
      cx.spares(c.secure).give(c.record, cx.running());
      return;
    }
    if (fd >= byFd.length) {
      byFd = Arrays.copyOf(byFd, Math.max(fd + 1, 2 * byFd.length));
    }
    byFd[fd] = c;
    open++;
    app.connections.incrementAndGet();
    c.deadline = now + timeoutMs;
    if (!register) {
      return;
    }
    int r;
    try {
      // Input already waiting is reported by the next select, as the edge of the registration.
      r = select.addNative(manager, fd, true);
    } catch (Exception e) {
      r = -1;
    }
    if (r < 0) {
      c.close();
    }
  }

  // ---- connections

  /** One connection of this loop. Its fields belong to the loop thread, except while away. */
  private final class LoopConn {
    final NativeTransport.Record record;
    final JniSocketImpl sock;
    final long conn;
    final int fd;
    final boolean secure;
    boolean handshaking;
    boolean handshakeLogged;
    /** The registration waits for output (and input) rather than for input only. */
    boolean waitingToWrite;
    /** When the connection is given up unless it makes progress. */
    long deadline;
    /** A partial request kept while the connection parks. */
    byte[] pending;
    /** Output that did not fit yet. */
    byte[] unsent;
    int unsentOff;
    /** A file streamed through the connection's writes (TLS), from `filePos` for `fileLeft` bytes. */
    RandomAccessFile file;
    long fileLeft;
    /** Once the output is out: close (true), or, with unread input, drain and close. */
    boolean closeAfter;
    boolean lingerAfter;
    /** The input has ended: answer what was read, then close. */
    boolean inputEnded;
    /** On a worker thread; the loop leaves it alone until `returned`. */
    boolean away;
    volatile boolean returned;
    boolean failedAway;
    boolean closed;

    LoopConn(NativeTransport.Record record, boolean secure) {
      this.record = record;
      this.sock = record.sock;
      this.conn = record.conn;
      this.secure = secure;
      this.fd = sock.getNativeFd(conn);
      this.handshaking = secure;
    }

    /** The select reported the descriptor. */
    void ready() {
      if (closed) {
        return;
      }
      if (away) {
        if (!returned) {
          return;
        }
        away = false;
        returned = false;
        EventLoop.this.away--;
        if (failedAway || !cx.running()) {
          close();
          return;
        }
        if (closeAfter) {
          close();
          return;
        }
      }
      if (handshaking) {
        // The handshake's time counts from the accept, however the peer paces its bytes.
        if (!advanceHandshake()) {
          return;
        }
      }
      deadline = now + timeoutMs;
      serve();
    }

    /** Steps the handshake; true once done, false when it waits (registered) or failed (closed). */
    private boolean advanceHandshake() {
      int r;
      try {
        r = OpenSSLFactory.handshakeStep(conn);
      } catch (Exception e) {
        // OpenSSL's report of a failed handshake.
        r = OpenSSLFactory.HANDSHAKE_FAILED;
      }
      switch (r) {
        case OpenSSLFactory.HANDSHAKE_DONE:
          handshaking = false;
          if (!handshakeLogged && app.logHandshakes()) {
            handshakeLogged = true;
            System.out.println("tls handshake: " + tlsSummary());
          }
          return true;
        case OpenSSLFactory.HANDSHAKE_WANT_READ:
          waitFor(false);
          return false;
        case OpenSSLFactory.HANDSHAKE_WANT_WRITE:
          waitFor(true);
          return false;
        default:
          close();
          return false;
      }
    }

    /** Sets the registration's direction; returns false (and closes) when that failed. */
    private boolean waitFor(boolean write) {
      if (write == waitingToWrite) {
        return true;
      }
      waitingToWrite = write;
      int r;
      try {
        r = select.waitNative(manager, fd, false,
            write ? SelectManagerJni.WAIT_WRITE : SelectManagerJni.WAIT_READ);
      } catch (Exception e) {
        r = -1;
      }
      if (r < 0 && write) {
        close();
        return false;
      }
      // Waiting for input, -1 says the peer is gone; the read that follows finds out.
      return true;
    }

    private int readNow(byte[] buf, int off, int len) {
      return secure ? OpenSSLFactory.readNow(conn, buf, off, len) : JniSocketImpl.readNow(conn, buf, off, len);
    }

    private int writeNow(byte[] buf, int off, int len) {
      return secure ? OpenSSLFactory.writeNow(conn, buf, off, len) : JniSocketImpl.writeNow(conn, buf, off, len);
    }

    /**
     * Writes `buf[off, off+len)` until all is taken (true) or the socket is full: the rest is then
     * kept in `unsent` and the connection waits in the direction the write named (false). A
     * failure closes the connection (false).
     */
    private boolean writeOut(byte[] buf, int off, int len) {
      while (len > 0) {
        int n = writeNow(buf, off, len);
        if (n > 0) {
          off += n;
          len -= n;
          continue;
        }
        if (n == JniSocketImpl.NB_WANT_WRITE || n == JniSocketImpl.NB_WANT_READ || n == 0) {
          if (buf != unsent) {
            unsent = Arrays.copyOfRange(buf, off, off + len);
            unsentOff = 0;
          } else {
            unsentOff = off;
          }
          waitFor(n != JniSocketImpl.NB_WANT_READ);
          return false;
        }
        close();
        return false;
      }
      if (buf == unsent) {
        unsent = null;
      }
      return true;
    }

    /** Sends what waits from an earlier turn: bytes that did not fit, then a file's next chunks. */
    private boolean flushLeftovers() {
      if (unsent != null && !writeOut(unsent, unsentOff, unsent.length - unsentOff)) {
        return false;
      }
      while (file != null) {
        int want = (int) Math.min(out.length, fileLeft);
        try {
          file.readFully(out, 0, want);
        } catch (IOException e) {
          close();
          return false;
        }
        fileLeft -= want;
        if (fileLeft == 0) {
          closeFile();
        }
        if (!writeOut(out, 0, want)) {
          return false;
        }
      }
      return true;
    }

    private void closeFile() {
      try {
        file.close();
      } catch (IOException e) {
        // read-only: nothing is lost
      }
      file = null;
    }

    /**
     * Writes the gathered answers and whatever waits behind them; false when they did not all fit
     * (or failed). Gathered bytes exist only while nothing waits from before.
     */
    private boolean flushGathered() {
      int n = outLen;
      outLen = 0;
      if (n > 0 && !writeOut(out, 0, n)) {
        return false;
      }
      return flushLeftovers();
    }

    /**
     * Reads, answers and writes until the connection has nothing more to do now: it then waits
     * for input (or room to write) in the loop's manager, or is closed or away on a worker.
     */
    void serve() {
      if (!flushLeftovers()) {
        keepInput(0, 0);
        return;
      }
      if (closeAfter) {
        finish();
        return;
      }
      int start = 0;
      int end = 0;
      if (pending != null) {
        System.arraycopy(pending, 0, in, 0, pending.length);
        end = pending.length;
        pending = null;
      }
      // A plain read shorter than asked emptied the socket; any later input raises a new edge.
      boolean drained = false;
      outLen = 0;
      while (true) {
        // Every whole request in the buffer, in order.
        while (true) {
          HttpRequest req;
          try {
            req = HttpRequest.parse(in, start, end - start);
          } catch (HttpRequest.BadRequest e) {
            Reply r = Reply.error(400, e.getMessage());
            r.keepAlive = false;
            gather(r);
            lingerAfter = true;
            closeAfter = true;
            start = end;
            break;
          }
          if (req == null) {
            break;
          }
          start += req.headLength;
          Reply r = app.handle(req);
          // A body this server does not read would be taken for the next request.
          r.keepAlive &= req.keepAlive && req.contentLength == 0 && app.running();
          if (!r.keepAlive) {
            closeAfter = true;
            lingerAfter = req.contentLength != 0 || start < end;
          }
          if (r.file != null && r.hasBody()) {
            sendFile(r, start, end);
            return;
          }
          gather(r);
          if (closeAfter) {
            start = end;
            break;
          }
        }
        if (closeAfter || inputEnded) {
          if (!flushGathered()) {
            return;
          }
          finish();
          return;
        }
        if (start > 0) {
          System.arraycopy(in, start, in, 0, end - start);
          end -= start;
          start = 0;
        }
        if (drained) {
          break;
        }
        int want = in.length - end;
        int n = readNow(in, end, want);
        if (n > 0) {
          end += n;
          drained = !secure && n < want;
          continue;
        }
        if (n == JniSocketImpl.NB_EOF) {
          inputEnded = true;
          continue;
        }
        if (n == JniSocketImpl.NB_WANT_READ || n == JniSocketImpl.NB_WANT_WRITE) {
          if (!flushGathered()) {
            keepInput(0, end);
            return;
          }
          keepInput(0, end);
          waitFor(n == JniSocketImpl.NB_WANT_WRITE);
          return;
        }
        close();
        return;
      }
      if (flushGathered()) {
        waitFor(false);
      }
      keepInput(0, end);
    }

    private void keepInput(int start, int end) {
      if (closed) {
        return;
      }
      if (end > start) {
        byte[] rest = Arrays.copyOfRange(in, start, end);
        if (pending != null) {
          byte[] both = Arrays.copyOf(pending, pending.length + rest.length);
          System.arraycopy(rest, 0, both, pending.length, rest.length);
          rest = both;
        }
        pending = rest;
      }
    }

    /** Adds an answer to the gathered output, writing what was gathered when it is full. */
    private void gather(Reply r) {
      r.strictTransport = secure;
      byte[] head = r.head();
      app.served(r.status);
      byte[] body = r.hasBody() ? r.body : null;
      int bodyLen = body == null ? 0 : body.length;
      if (outLen + head.length + bodyLen > out.length && outLen > 0) {
        byte[] gathered = Arrays.copyOf(out, outLen);
        outLen = 0;
        appendUnsent(gathered, 0, gathered.length);
      }
      if (unsent != null || head.length + bodyLen > out.length) {
        appendUnsent(head, 0, head.length);
        if (bodyLen > 0) {
          appendUnsent(body, 0, bodyLen);
        }
        return;
      }
      System.arraycopy(head, 0, out, outLen, head.length);
      outLen += head.length;
      if (bodyLen > 0) {
        System.arraycopy(body, 0, out, outLen, bodyLen);
        outLen += bodyLen;
      }
    }

    /** Queues bytes behind what waits already; what was gathered goes first. */
    private void appendUnsent(byte[] b, int off, int len) {
      int have = unsent == null ? 0 : unsent.length - unsentOff;
      byte[] all = new byte[have + outLen + len];
      if (have > 0) {
        System.arraycopy(unsent, unsentOff, all, 0, have);
      }
      System.arraycopy(out, 0, all, have, outLen);
      System.arraycopy(b, off, all, have + outLen, len);
      outLen = 0;
      unsent = all;
      unsentOff = 0;
    }

    /**
     * Answers with a file larger than what is kept in memory. Over plain connections it leaves by
     * sendfile on a worker thread; over TLS it is streamed from the loop as room appears.
     */
    private void sendFile(Reply r, int start, int end) {
      r.strictTransport = secure;
      byte[] head = r.head();
      app.served(r.status);
      if (start < end) {
        keepInput(start, end);
      }
      if (!secure && cx.sendfile()) {
        if (!flushGathered()) {
          // The file follows once the answers before it are out.
          reopenFileLater(r, head);
          return;
        }
        goAway(() -> {
          byte[] name = r.file.toAbsolutePath().toString().getBytes(StandardCharsets.UTF_8);
          int n = sock.writeSendfileNative(conn, head, 0, head.length, name, name.length, r.fileLength);
          if (n < 0 || n < r.fileLength) {
            throw new IOException("sendfile ended early (" + n + ")");
          }
        });
        return;
      }
      reopenFileLater(r, head);
      if (flushGathered()) {
        continueAfterOutput();
      }
    }

    /** Queues the head and the file behind the output gathered so far. */
    private void reopenFileLater(Reply r, byte[] head) {
      try {
        file = new RandomAccessFile(r.file.toFile(), "r");
        fileLeft = r.fileLength;
      } catch (IOException e) {
        close();
        return;
      }
      appendUnsent(head, 0, head.length);
    }

    /** After all output left within this turn: go on with the next request or finish. */
    private void continueAfterOutput() {
      if (closeAfter) {
        finish();
        return;
      }
      serve();
    }

    /** The output is out and the connection is to end: drain unread input first where needed. */
    private void finish() {
      if (closed) {
        return;
      }
      if (!lingerAfter) {
        close();
        return;
      }
      lingerAfter = false;
      // Closing with unread input makes the kernel answer with a reset, which can destroy the
      // answer before the client has read it: end the stream and drain, bounded, on a worker.
      goAway(() -> {
        sock.nativeCloseWrite(conn);
        byte[] buf = new byte[16384];
        long left = 1 << 20;
        while (left > 0) {
          int n = sock.readNative(conn, buf, 0, buf.length, 2000);
          if (n <= 0) {
            break;
          }
          left -= n;
        }
      });
    }

    /**
     * Runs blocking work on a worker thread. When it is done the connection is handed back
     * through its registration: waiting to write reports it to the loop as soon as it has room.
     */
    private void goAway(IoTask task) {
      away = true;
      returned = false;
      EventLoop.this.away++;
      // The registration the worker's hand-back sets.
      waitingToWrite = true;
      boolean ending = closeAfter;
      try {
        cx.workers().execute(() -> {
          boolean failed = false;
          try {
            task.run();
          } catch (Exception e) {
            failed = true;
          }
          failedAway = failed;
          closeAfter = ending;
          deadline = System.currentTimeMillis() + timeoutMs;
          returned = true;
          try {
            select.waitNative(manager, fd, false, SelectManagerJni.WAIT_WRITE);
          } catch (Exception e) {
            // A manager closed meanwhile: the transport is stopping and closes what is left.
          }
        });
      } catch (RejectedExecutionException e) {
        away = false;
        EventLoop.this.away--;
        close();
      }
    }

    void close() {
      if (closed) {
        return;
      }
      closed = true;
      if (file != null) {
        closeFile();
      }
      if (fd >= 0 && fd < byFd.length && byFd[fd] == this) {
        byFd[fd] = null;
        open--;
      }
      sock.nativeClose(conn);
      cx.spares(secure).give(record, cx.running());
    }

    String tlsSummary() {
      String cipher = sock.getCipher(conn);
      String alpn = sock.getInfoString(conn, "negotiated-protocol");
      return NativeTls.versionOf(cipher) + " " + cipher + " (" + sock.getCipherBits(conn)
          + " bits) alpn=" + (alpn == null ? "none" : alpn);
    }
  }

  /** Blocking work of a worker thread. */
  private interface IoTask {
    void run() throws IOException;
  }
}
