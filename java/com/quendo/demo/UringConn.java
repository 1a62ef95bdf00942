// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import com.quendo.jni.JniFileStream;
import com.quendo.jni.UringLoopJni;
import com.quendo.vfs.RingTlsJni;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * One connection of a ring loop ({@link RingHost}), plain or TLS. Over TLS the ring's bytes pass
 * through OpenSSL's memory buffers ({@link RingTlsJni}): what arrives is decrypted in the turn it
 * came in, and what OpenSSL has to send (handshake messages, answers, tickets, key updates) goes
 * to the ring with the connection's next send. Its input comes as the ring's receive
 * completions and is parsed where it lies, in the loop's turn buffer; only a partial request is
 * copied out. Answers are gathered and handed to the ring once per batch of input, and the ring
 * says when all of it is out, which is when a closing answer closes, a file's pipelined followers
 * are answered and a paused receive goes on. Its fields belong to the loop thread.
 */
final class UringConn {
  private static final JniFileStream FILES = new JniFileStream();
  /** Output left unsent past which the receive pauses, as a full socket stops the epoll loop's reads. */
  static final long OUTPUT_BACKLOG = 256 * 1024;
  /**
   * What a file streamed over TLS hands the ring at a time: the ring reports only when all of it
   * is out, so the socket idles while the next part is encrypted; a larger part idles it less often.
   */
  static final long FILE_PART = LoopOutput.FILE_TURN;
  /** What a closing connection reads of the client's unread input before it gives up. */
  private static final long DRAIN_LIMIT = 1 << 20;
  private static final int DRAIN_MS = 2000;

  private final RingHost loop;
  final int slot;
  /** The TLS object, 0 for a plain connection. */
  private long tls;
  private boolean established;
  private boolean notified;
  /** A file streamed through the TLS writes, for `fileLeft` more bytes. */
  private RandomAccessFile stream;
  private long fileLeft;
  long deadline;
  /** A partial request, or input that waits behind a file. */
  private byte[] pending;
  /** Output is with the ring that it has not reported out. */
  private boolean sending;
  /** A file goes out: input waits in `pending` until it is done. */
  private boolean fileBusy;
  private boolean paused;
  /** Once the output is out: close (true), or, with unread input, drain and close. */
  private boolean closeAfter;
  private boolean lingerAfter;
  private boolean draining;
  private long drained;
  boolean closed;

  UringConn(RingHost loop, int slot, long tls) {
    this.loop = loop;
    this.slot = slot;
    this.tls = tls;
    this.deadline = loop.now() + loop.timeoutMs();
  }

  void received(byte[] data, int off, int len) {
    if (tls == 0) {
      receivedPlain(data, off, len);
      return;
    }
    if (draining) {
      receivedPlain(data, off, len);
      return;
    }
    byte[] plain = loop.plain();
    int n = RingTlsJni.inputNative(tls, data, off, len, plain, 0, plain.length);
    while (!closed) {
      if (!established && RingTlsJni.establishedNative(tls)) {
        established = true;
        if (loop.app().logHandshakes()) {
          System.out.println("tls handshake: " + RingTlsJni.summaryNative(tls));
        }
      }
      if (n < 0) {
        drainTls();
        if (n == RingTlsJni.CLOSED) {
          ended(0);
        } else {
          if (!established && loop.app().logHandshakes()) {
            System.out.println("tls handshake failed");
          }
          close();
        }
        return;
      }
      if (n > 0) {
        receivedPlain(plain, 0, n);
      }
      if (n < plain.length || closed) {
        break;
      }
      n = RingTlsJni.inputNative(tls, data, off, 0, plain, 0, plain.length);
    }
    drainTls();
  }

  /** Hands what OpenSSL wrote for the peer to the ring. */
  private void drainTls() {
    byte[] cipher = loop.cipher();
    while (!closed) {
      int n = RingTlsJni.outputNative(tls, cipher, 0, cipher.length);
      if (n <= 0) {
        return;
      }
      pushRaw(cipher, 0, n);
    }
  }

  private void receivedPlain(byte[] data, int off, int len) {
    deadline = loop.now() + loop.timeoutMs();
    if (draining) {
      drained += len;
      if (drained > DRAIN_LIMIT) {
        close();
      }
      return;
    }
    if (closeAfter) {
      return;
    }
    if (pending == null && !fileBusy) {
      serve(data, off, len);
      return;
    }
    byte[] all = pending == null ? new byte[len] : Arrays.copyOf(pending, pending.length + len);
    System.arraycopy(data, off, all, all.length - len, len);
    pending = all;
    if (!fileBusy) {
      takePending();
    } else if (pending.length > HttpRequest.MAX_HEAD) {
      pause();
    }
  }

  /** The input ended (0) or failed (a negated errno). */
  void ended(int value) {
    if (value < 0 || draining || (!sending && !fileBusy)) {
      close();
      return;
    }
    // Answer what was read, then close.
    closeAfter = true;
    lingerAfter = false;
  }

  /** All output is out (0), a send failed (negative), or a long send made progress (positive). */
  void sent(int value) {
    deadline = loop.now() + loop.timeoutMs();
    if (value > 0) {
      return;
    }
    if (value < 0) {
      close();
      return;
    }
    if (stream != null) {
      pumpFile();
      return;
    }
    sending = false;
    fileBusy = false;
    if (closeAfter) {
      finish();
      return;
    }
    if (pending != null) {
      takePending();
    }
    if (paused && !sending && !fileBusy && !closed) {
      paused = false;
      if (UringLoopJni.receiveNative(loop.ring(), slot, true) < 0) {
        close();
      }
    }
  }

  private void takePending() {
    byte[] p = pending;
    pending = null;
    serve(p, 0, p.length);
  }

  private void pause() {
    if (!paused) {
      paused = true;
      UringLoopJni.receiveNative(loop.ring(), slot, false);
    }
  }

  /** Answers every whole request in {@code buf[off, off+len)} and keeps the partial one after them. */
  private void serve(byte[] buf, int off, int len) {
    Gathered g = loop.gathered();
    g.len = 0;
    int start = off;
    int end = off + len;
    App app = loop.app();
    while (!closed) {
      Reply r;
      boolean bodyFollows;
      try {
        HttpRequest req = HttpRequest.parse(buf, start, end - start);
        if (req == null) {
          break;
        }
        start += req.headLength;
        r = app.answer(req);
        bodyFollows = req.contentLength != 0;
      } catch (HttpRequest.BadRequest e) {
        // Nothing after a head that cannot be parsed is taken as a request.
        r = Reply.badRequest(e);
        bodyFollows = true;
        start = end;
      }
      if (!r.keepAlive) {
        closeAfter = true;
        lingerAfter = bodyFollows || start < end;
      }
      if (r.file != null && r.hasBody()) {
        if (!closeAfter && start < end) {
          pending = Arrays.copyOfRange(buf, start, end);
          if (pending.length > HttpRequest.MAX_HEAD) {
            pause();
          }
        }
        sendFile(r);
        return;
      }
      gather(r);
      if (closeAfter) {
        start = end;
        break;
      }
    }
    if (start < end) {
      pending = Arrays.copyOfRange(buf, start, end);
    }
    flush();
  }

  private void gather(Reply r) {
    Gathered g = loop.gathered();
    r.strictTransport = tls != 0;
    byte[] head = r.head();
    loop.app().served(r.status);
    byte[] body = r.hasBody() ? r.body : null;
    int bodyLen = body == null ? 0 : body.length;
    if (g.len + head.length + bodyLen > g.buf.length) {
      flush();
      if (head.length + bodyLen > g.buf.length) {
        push(head, 0, head.length);
        if (bodyLen > 0) {
          push(body, 0, bodyLen);
        }
        return;
      }
    }
    g.append(head, body, bodyLen);
  }

  /** Hands the gathered answers to the ring. */
  private void flush() {
    Gathered g = loop.gathered();
    int n = g.len;
    g.len = 0;
    if (n > 0) {
      push(g.buf, 0, n);
    } else if (closeAfter && !sending && !fileBusy) {
      finish();
    }
  }

  /** Sends the bytes, encrypted on a TLS connection; what the ring holds unsent, or -1 when closed. */
  private long push(byte[] b, int off, int len) {
    if (closed) {
      return -1;
    }
    if (tls == 0) {
      return pushRaw(b, off, len);
    }
    if (RingTlsJni.writeNative(tls, b, off, len) < 0) {
      close();
      return -1;
    }
    long left = 0;
    byte[] cipher = loop.cipher();
    while (!closed) {
      int n = RingTlsJni.outputNative(tls, cipher, 0, cipher.length);
      if (n <= 0) {
        break;
      }
      left = pushRaw(cipher, 0, n);
    }
    return closed ? -1 : left;
  }

  private long pushRaw(byte[] b, int off, int len) {
    if (closed) {
      return -1;
    }
    long left = UringLoopJni.sendNative(loop.ring(), slot, b, off, len);
    if (left < 0) {
      close();
      return -1;
    }
    sending = true;
    if (left > OUTPUT_BACKLOG) {
      pause();
    }
    return left;
  }

  /** Streams the file's next chunks through the TLS writes, until the ring holds enough. */
  private void pumpFile() {
    byte[] chunk = loop.fileChunk();
    while (!closed && stream != null) {
      int want = (int) Math.min(chunk.length, fileLeft);
      try {
        stream.readFully(chunk, 0, want);
      } catch (IOException e) {
        close();
        return;
      }
      fileLeft -= want;
      if (fileLeft == 0) {
        Quietly.close(stream);
        stream = null;
      }
      long left = push(chunk, 0, want);
      if (left < 0 || left >= FILE_PART) {
        return;
      }
    }
  }

  private void sendFile(Reply r) {
    r.strictTransport = tls != 0;
    byte[] head = r.head();
    loop.app().served(r.status);
    flush();
    if (tls != 0) {
      try {
        stream = new RandomAccessFile(r.file.toFile(), "r");
      } catch (IOException e) {
        close();
        return;
      }
      fileLeft = r.fileLength;
      fileBusy = true;
      if (push(head, 0, head.length) >= 0) {
        pumpFile();
      }
      return;
    }
    byte[] name = r.file.toAbsolutePath().toString().getBytes(StandardCharsets.UTF_8);
    int f = FILES.nativeOpenRead(name, name.length);
    if (f < 0 || closed) {
      if (f >= 0) {
        FILES.nativeClose(f);
      }
      close();
      return;
    }
    // The ring owns the file from here, also when it refuses it.
    int rc = UringLoopJni.sendFileNative(loop.ring(), slot, head, 0, head.length, f, 0, r.fileLength);
    if (rc < 0) {
      close();
      return;
    }
    fileBusy = true;
    sending = true;
    if (rc == 1) {
      // All out already: go on as the ring's report would.
      sent(0);
    }
  }

  /** The output is out and the connection is to end: drain unread input first where needed. */
  private void finish() {
    if (closed) {
      return;
    }
    if (tls != 0 && established && !notified) {
      // A close_notify goes first, behind the last answer.
      notified = true;
      if (RingTlsJni.shutdownNative(tls) == 0) {
        drainTls();
        if (sending) {
          return;
        }
      }
    }
    if (!lingerAfter) {
      close();
      return;
    }
    // Closing with unread input makes the kernel answer with a reset, which can destroy the
    // answer before the client has read it: end the stream, read and drop what comes, bounded.
    lingerAfter = false;
    draining = true;
    pending = null;
    deadline = loop.now() + DRAIN_MS;
    if (UringLoopJni.closeWriteNative(loop.ring(), slot) < 0) {
      close();
      return;
    }
    if (paused) {
      paused = false;
      if (UringLoopJni.receiveNative(loop.ring(), slot, true) < 0) {
        close();
      }
    }
  }

  void close() {
    if (closed) {
      return;
    }
    closed = true;
    if (stream != null) {
      Quietly.close(stream);
      stream = null;
    }
    UringLoopJni.closeNative(loop.ring(), slot);
    if (tls != 0) {
      RingTlsJni.freeNative(tls);
      tls = 0;
    }
    loop.forget(slot, this);
  }
}
