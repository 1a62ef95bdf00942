package com.quendo.demo;

import java.io.IOException;

/**
 * The request loop of one connection. A transport runs it on a request thread
 * whenever input is waiting; it answers every complete request in the buffer
 * (pipelined ones included), then parks the connection while it is idle or
 * closes it.
 */
final class HttpConnection implements Runnable {
  // The buffer only holds bytes while a request is being read and answered:
  // an idle, parked connection keeps none, so it belongs to the request thread.
  private static final ThreadLocal<byte[]> BUFFER =
      ThreadLocal.withInitial(() -> new byte[HttpRequest.MAX_HEAD]);

  private final Conn conn;
  private final App app;
  private boolean handshakeLogged;

  HttpConnection(Conn conn, App app) {
    this.conn = conn;
    this.app = app;
  }

  @Override
  public void run() {
    byte[] buf = BUFFER.get();
    int start = 0;
    int end = 0;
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
            if (n <= 0) {
              conn.close();
              return;
            }
            end += n;
            logHandshake();
          }
        } catch (HttpRequest.BadRequest e) {
          Reply r = Reply.error(400, e.getMessage());
          r.keepAlive = false;
          send(r);
          lingerAndClose(buf);
          return;
        }
        start += req.headLength;
        Reply r = app.handle(req);
        // A body this server does not read would be taken for the next request.
        r.keepAlive &= req.keepAlive && req.contentLength == 0 && app.running();
        send(r);
        if (!r.keepAlive) {
          if (req.contentLength != 0) {
            lingerAndClose(buf);
          } else {
            conn.close();
          }
          return;
        }
        if (start == end) {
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
    while (left > 0) {
      int n = conn.read(buf, 0, buf.length);
      if (n <= 0) {
        break;
      }
      left -= n;
    }
    conn.close();
  }

  private void send(Reply r) throws IOException {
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
