// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import com.quendo.jni.JniSocketImpl;
import com.quendo.jni.SelectManagerJni;
import com.quendo.vfs.OpenSSLFactory;
import java.io.IOException;
import java.util.Arrays;
import java.util.concurrent.RejectedExecutionException;

/**
 * One connection of a loop, its input side: the TLS handshake step by step, the reads until the
 * socket is empty, and the pipelined requests parsed and answered in order. Its fields belong to
 * the loop thread, except while it is away on a worker.
 */
final class LoopConn extends LoopOutput {
  private final int timeoutMs;
  /** Came established from the loop that accepted it. */
  final boolean established;
  /** Goes to the loop whose turn it is once established and parked (a shared listener's). */
  private boolean dealLater;
  private boolean handshaking;
  private boolean handshakeLogged;
  /** When the connection is given up unless it makes progress. */
  long deadline;
  /** A partial request kept while the connection parks. */
  private byte[] pending;
  /** Once the output is out: close (true), or, with unread input, drain and close. */
  private boolean closeAfter;
  private boolean lingerAfter;
  /** The input has ended: answer what was read, then close. */
  private boolean inputEnded;
  /** On a worker thread; the loop leaves it alone until `returned`. */
  boolean away;
  volatile boolean returned;
  private boolean failedAway;

  LoopConn(LoopHost host, RecordPool.Record record, boolean secure, boolean established, boolean dealLater) {
    super(host, record, secure);
    this.timeoutMs = cx.options().timeoutMs;
    this.established = established;
    this.dealLater = dealLater;
    this.handshaking = secure && !established;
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
      host.away(-1);
      if (failedAway || !cx.running() || closeAfter) {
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
    deadline = host.now() + timeoutMs;
    serve();
  }

  /** Steps the handshake; true once done, false when it waits (registered) or failed (closed). */
  private boolean advanceHandshake() {
    int r = OpenSSLFactory.handshakeStep(conn);
    switch (r) {
      case OpenSSLFactory.HANDSHAKE_DONE:
        handshaking = false;
        if (!handshakeLogged && cx.app().logHandshakes()) {
          handshakeLogged = true;
          System.out.println("tls handshake: " + NativeTls.summary(sock, conn));
        }
        return true;
      case OpenSSLFactory.HANDSHAKE_WANT_READ:
        waitFor(false);
        return false;
      case OpenSSLFactory.HANDSHAKE_WANT_WRITE:
        waitFor(true);
        return false;
      default:
        if (cx.app().logHandshakes()) {
          System.out.println("tls handshake failed: " + OpenSSLFactory.handshakeFailure(conn));
        }
        close();
        return false;
    }
  }

  private int readNow(byte[] buf, int off, int len) {
    return secure ? OpenSSLFactory.readNow(conn, buf, off, len) : JniSocketImpl.readNow(conn, buf, off, len);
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
    byte[] in = host.input();
    int start = 0;
    int end = 0;
    if (pending != null) {
      System.arraycopy(pending, 0, in, 0, pending.length);
      end = pending.length;
      pending = null;
    }
    // A plain read shorter than asked emptied the socket; any later input raises a new edge.
    boolean drained = false;
    host.gathered().len = 0;
    while (true) {
      // Every whole request in the buffer, in order.
      while (true) {
        HttpRequest req;
        try {
          req = HttpRequest.parse(in, start, end - start);
        } catch (HttpRequest.BadRequest e) {
          gather(Reply.badRequest(e));
          lingerAfter = true;
          closeAfter = true;
          start = end;
          break;
        }
        if (req == null) {
          break;
        }
        start += req.headLength;
        Reply r = cx.app().answer(req);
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
        // Both reads that never wait fill the buffer unless the connection ran dry, or, on TLS,
        // the peer's close_notify came behind the bytes: then the next read reports the end.
        drained = n < want && !(secure && OpenSSLFactory.inputEnded(conn));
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
        if (dealLater && n == JniSocketImpl.NB_WANT_READ && !handshaking) {
          dealLater = false;
          // Only with nothing kept: neither the socket nor the TLS layer holds input now, so the
          // other loop's registration reports the next request as it comes.
          if (pending == null && host.deal(record, secure, fd, this)) {
            // The record lives on in the other loop's connection; this one is done with.
            closed = true;
            return;
          }
        }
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
      byte[] rest = Arrays.copyOfRange(host.input(), start, end);
      if (pending != null) {
        byte[] both = Arrays.copyOf(pending, pending.length + rest.length);
        System.arraycopy(rest, 0, both, pending.length, rest.length);
        rest = both;
      }
      pending = rest;
    }
  }

  /**
   * Answers with a file larger than what is kept in memory, queued behind the answers gathered
   * before it: over plain connections it goes out with sendfile from the loop, over TLS it is
   * streamed through the connection's writes; either way as room appears.
   */
  private void sendFile(Reply r, int start, int end) {
    r.strictTransport = secure;
    byte[] head = r.head();
    cx.app().served(r.status);
    if (start < end) {
      keepInput(start, end);
    }
    boolean queued = !secure && cx.sendfile() ? sendFileLater(r, head) : streamFileLater(r, head);
    if (queued && flushGathered()) {
      if (closeAfter) {
        finish();
      } else {
        serve();
      }
    }
  }

  @Override
  void resume() {
    if (closed || away) {
      return;
    }
    deadline = host.now() + timeoutMs;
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
    host.away(1);
    // The registration the worker's hand-back sets.
    waitingToWrite = true;
    boolean ending = closeAfter;
    long manager = host.manager();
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
        // A manager closed meanwhile refuses it: the transport is stopping and closes what is left.
        cx.select().armNative(manager, fd, false, SelectManagerJni.WAIT_WRITE);
      });
    } catch (RejectedExecutionException e) {
      away = false;
      host.away(-1);
      close();
    }
  }

  /** Blocking work of a worker thread. */
  private interface IoTask {
    void run() throws IOException;
  }
}
