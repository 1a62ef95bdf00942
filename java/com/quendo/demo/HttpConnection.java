// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import java.io.IOException;
import java.util.Arrays;
import java.util.function.BooleanSupplier;

/**
 * The request loop of one connection. A transport runs it on a request thread
 * whenever input is waiting; it answers every request that arrives (pipelined
 * ones included) and parks the connection once no input has come for a moment,
 * or as soon as other connections wait for a thread, or closes it.
 */
final class HttpConnection implements Runnable {
  // Bytes are buffered only while a request is read and answered; the rare part
  // of a request left when a connection parks is kept in `pending`, so the
  // buffer belongs to the request thread, not to every idle connection.
  private static final ThreadLocal<byte[]> BUFFER =
      ThreadLocal.withInitial(() -> new byte[HttpRequest.MAX_HEAD]);

  private final Conn conn;
  private final App app;
  private final BooleanSupplier busy;
  private boolean handshakeLogged;
  private byte[] pending;

  /** {@code busy} tells whether connections are waiting for a request thread. */
  HttpConnection(Conn conn, App app, BooleanSupplier busy) {
    this.conn = conn;
    this.app = app;
    this.busy = busy;
  }

  @Override
  public void run() {
    byte[] buf = BUFFER.get();
    int start = 0;
    int end = 0;
    if (pending != null) {
      System.arraycopy(pending, 0, buf, 0, pending.length);
      end = pending.length;
      pending = null;
    }
    try {
      while (true) {
        HttpRequest req;
        try {
          while ((req = HttpRequest.parse(buf, start, end - start)) == null) {
            if (start > 0) {
              System.arraycopy(buf, start, buf, 0, end - start);
              end -= start;
              start = 0;
            }
            int n = conn.read(buf, end, buf.length - end);
            if (n == Conn.IDLE) {
              pending = end > 0 ? Arrays.copyOf(buf, end) : null;
              conn.park();
              return;
            }
            if (n <= 0) {
              conn.close();
              return;
            }
            end += n;
            logHandshake();
          }
        } catch (HttpRequest.BadRequest e) {
          send(Reply.badRequest(e));
          lingerAndClose(buf);
          return;
        }
        start += req.headLength;
        Reply r = app.answer(req);
        send(r);
        if (!r.keepAlive) {
          if (req.contentLength != 0) {
            lingerAndClose(buf);
          } else {
            conn.close();
          }
          return;
        }
        if (start == end && busy.getAsBoolean() && !conn.buffered()) {
          // Other connections wait for a request thread: this one queues up
          // behind them instead of holding the thread for its next request.
          conn.park();
          return;
        }
      }
    } catch (IOException | RuntimeException e) {
      conn.close();
    }
  }

  /**
   * Closes a connection whose peer may still be sending (a body this server does
   * not read, or the rest of a bad request). Closing with unread input makes the
   * kernel answer with a reset, which can destroy the response before the client
   * has read it; so the answer is followed by the end of the stream, and the
   * input is drained (bounded) until the client closes its side.
   */
  private void lingerAndClose(byte[] buf) throws IOException {
    conn.shutdownOutput();
    long left = 1 << 20;
    int idle = 0;
    while (left > 0) {
      int n = conn.read(buf, 0, buf.length);
      if (n == Conn.IDLE && ++idle < 1000) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      left -= n;
    }
    conn.close();
  }

  private void send(Reply r) throws IOException {
    r.strictTransport = conn.secure();
    byte[] head = r.head();
    app.served(r.status);
    if (!r.hasBody()) {
      conn.write(head, head, 0, 0);
    } else if (r.file != null) {
      conn.sendFile(head, r.file, r.fileLength);
    } else {
      conn.write(head, r.body, 0, r.body.length);
    }
  }

  private void logHandshake() {
    if (handshakeLogged || !conn.secure()) {
      return;
    }
    handshakeLogged = true;
    if (app.logHandshakes()) {
      System.out.println("tls handshake: " + conn.tlsSummary());
    }
  }
}
