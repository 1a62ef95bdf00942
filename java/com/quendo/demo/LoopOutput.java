// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import com.quendo.jni.JniFileStream;
import com.quendo.jni.JniSocketImpl;
import com.quendo.jni.SelectManagerJni;
import com.quendo.vfs.OpenSSLFactory;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * The output side of one connection of a loop: answers gathered into one write, the rest of a
 * write that did not fit, and files, handed to the kernel with sendfile on plain connections and
 * streamed through the connection's writes over TLS. Whatever does not fit waits for room in the
 * loop's select manager. Its fields belong to the loop thread.
 */
abstract class LoopOutput {
  private static final JniFileStream FILES = new JniFileStream();
  /**
   * What one turn of the loop sends of a file before the loop's other connections have theirs: a
   * client that reads fast enough would otherwise keep the loop to itself until its file is out.
   */
  static final long FILE_TURN = Long.getLong("halverin.demo.fileTurn", 1 << 20);

  /** A file's head goes out with the kernel told that the file follows (off for comparisons). */
  static final boolean HEAD_WITH_FILE =
      !"false".equals(System.getProperty("halverin.demo.headWithFile"));

  final LoopHost host;
  final LoopContext cx;
  final RecordPool.Record record;
  final JniSocketImpl sock;
  final long conn;
  final int fd;
  final boolean secure;
  /** The registration waits for output (and input) rather than for input only. */
  boolean waitingToWrite;
  boolean closed;
  /** Output that did not fit yet. */
  private byte[] unsent;
  private int unsentOff;
  /** A file streamed through the connection's writes, for `fileLeft` more bytes. */
  private RandomAccessFile file;
  private long fileLeft;
  /** A file sent with sendfile: its descriptor (-1 when none), next offset and the bytes left. */
  private int sendFd = -1;
  private long sendAt;
  private long sendLeft;

  LoopOutput(LoopHost host, RecordPool.Record record, boolean secure) {
    this.host = host;
    this.cx = host.context();
    this.record = record;
    this.sock = record.sock;
    this.conn = record.conn;
    this.secure = secure;
    this.fd = sock.getNativeFd(conn);
  }

  /** Sets the registration's direction; returns false (and closes) when that failed. */
  final boolean waitFor(boolean write) {
    if (write == waitingToWrite) {
      return true;
    }
    waitingToWrite = write;
    // Readiness is reported by the selects: a registration asks for no check of its own.
    int r = cx.select().armNative(host.manager(), fd, false,
        write ? SelectManagerJni.WAIT_WRITE : SelectManagerJni.WAIT_READ);
    if (r < 0) {
      close();
      return false;
    }
    return true;
  }

  private int writeNow(byte[] buf, int off, int len) {
    if (secure) {
      return OpenSSLFactory.writeNow(conn, buf, off, len);
    }
    // What waits in front of a file's bytes (its head) leaves in one segment with their start.
    if (HEAD_WITH_FILE && buf == unsent && sendFd >= 0 && sendLeft > 0) {
      return JniSocketImpl.writeMoreNow(conn, buf, off, len);
    }
    return JniSocketImpl.writeNow(conn, buf, off, len);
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
  final boolean flushLeftovers() {
    if (unsent != null && !writeOut(unsent, unsentOff, unsent.length - unsentOff)) {
      return false;
    }
    if (sendFd >= 0 && !sendFromFile()) {
      return false;
    }
    byte[] chunk = host.gathered().buf;
    while (file != null) {
      int want = (int) Math.min(chunk.length, fileLeft);
      try {
        file.readFully(chunk, 0, want);
      } catch (IOException e) {
        close();
        return false;
      }
      fileLeft -= want;
      if (fileLeft == 0) {
        closeFile();
      }
      if (!writeOut(chunk, 0, want)) {
        return false;
      }
    }
    return true;
  }

  private void closeFile() {
    Quietly.close(file);
    file = null;
  }

  /**
   * Sends the file's next bytes with sendfile: true once all are out; false when the socket is
   * full (the connection waits for room), when this turn's share is out (the loop comes back to
   * it after its other connections), or when the file ended early (closed).
   */
  private boolean sendFromFile() {
    long budget = FILE_TURN;
    while (sendLeft > 0) {
      if (budget == 0) {
        host.later(this::resume);
        return false;
      }
      int n = JniSocketImpl.sendfileNow(conn, sendFd, sendAt, Math.min(sendLeft, budget));
      if (n > 0) {
        sendAt += n;
        sendLeft -= n;
        budget -= n;
        continue;
      }
      if (n == JniSocketImpl.NB_WANT_WRITE) {
        waitFor(true);
        return false;
      }
      // The file is shorter than the length its head announced: the answer cannot be completed.
      close();
      return false;
    }
    closeSendFile();
    return true;
  }

  private void closeSendFile() {
    FILES.nativeClose(sendFd);
    sendFd = -1;
  }

  /** Goes on with the connection's work after a turn of the loop, if it still has any. */
  abstract void resume();

  /**
   * Writes the gathered answers and whatever waits behind them; false when they did not all fit
   * (or failed). Gathered bytes exist only while nothing waits from before.
   */
  final boolean flushGathered() {
    Gathered g = host.gathered();
    int n = g.len;
    g.len = 0;
    if (n > 0 && !writeOut(g.buf, 0, n)) {
      return false;
    }
    return flushLeftovers();
  }

  /** Adds an answer to the gathered output, writing what was gathered when it is full. */
  final void gather(Reply r) {
    Gathered g = host.gathered();
    r.strictTransport = secure;
    byte[] head = r.head();
    cx.app().served(r.status);
    byte[] body = r.hasBody() ? r.body : null;
    int bodyLen = body == null ? 0 : body.length;
    if (g.len + head.length + bodyLen > g.buf.length && g.len > 0) {
      byte[] gathered = Arrays.copyOf(g.buf, g.len);
      g.len = 0;
      appendUnsent(gathered, 0, gathered.length);
    }
    if (unsent != null || head.length + bodyLen > g.buf.length) {
      appendUnsent(head, 0, head.length);
      if (bodyLen > 0) {
        appendUnsent(body, 0, bodyLen);
      }
      return;
    }
    g.append(head, body, bodyLen);
  }

  /** Queues bytes behind what waits already; what was gathered goes first. */
  final void appendUnsent(byte[] b, int off, int len) {
    Gathered g = host.gathered();
    int have = unsent == null ? 0 : unsent.length - unsentOff;
    byte[] all = new byte[have + g.len + len];
    if (have > 0) {
      System.arraycopy(unsent, unsentOff, all, 0, have);
    }
    System.arraycopy(g.buf, 0, all, have, g.len);
    System.arraycopy(b, off, all, have + g.len, len);
    g.len = 0;
    unsent = all;
    unsentOff = 0;
  }

  /** Queues the head and the file behind the output gathered so far, streamed as room appears. */
  final boolean streamFileLater(Reply r, byte[] head) {
    try {
      file = new RandomAccessFile(r.file.toFile(), "r");
      fileLeft = r.fileLength;
    } catch (IOException e) {
      close();
      return false;
    }
    appendUnsent(head, 0, head.length);
    return true;
  }

  /**
   * Queues the head and the file behind the output gathered so far, sent with sendfile as room
   * appears; false when the file cannot be opened (the connection is closed).
   */
  final boolean sendFileLater(Reply r, byte[] head) {
    byte[] name = r.file.toAbsolutePath().toString().getBytes(StandardCharsets.UTF_8);
    int f = FILES.nativeOpenRead(name, name.length);
    if (f < 0) {
      close();
      return false;
    }
    sendFd = f;
    sendAt = 0;
    sendLeft = r.fileLength;
    appendUnsent(head, 0, head.length);
    return true;
  }

  void close() {
    if (closed) {
      return;
    }
    closed = true;
    if (file != null) {
      closeFile();
    }
    if (sendFd >= 0) {
      closeSendFile();
    }
    host.forget(fd, this);
    sock.nativeClose(conn);
    cx.spares(secure).give(record, cx.running());
  }
}
