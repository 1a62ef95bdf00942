// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.function.BooleanSupplier;

/**
 * A plain connection of the JDK transport over a non-blocking channel. A request thread reads and
 * writes it, waiting on a selector of its own when the channel is not ready.
 */
class JdkConn implements Conn {
  /** What a connection needs of its transport. */
  interface Host {
    /** Hands the idle connection to the transport's selector. */
    void park(JdkConn c);

    /** Takes the connection out of the open ones; false when it was gone already. */
    boolean forget(JdkConn c);

    boolean isOpen(JdkConn c);
  }

  private static final ThreadLocal<Selector> WAIT = ThreadLocal.withInitial(() -> {
    try {
      return Selector.open();
    } catch (IOException e) {
      throw new IllegalStateException(e);
    }
  });

  final SocketChannel ch;
  final HttpConnection http;
  final Host host;
  final int timeoutMs;
  private final int idleWaitMs;
  SelectionKey key;
  /** When the connection was parked; 0 while a request thread has it. */
  volatile long parkedAt;

  JdkConn(SocketChannel ch, Host host, App app, BooleanSupplier busy, Options options) {
    this.ch = ch;
    this.host = host;
    this.timeoutMs = options.timeoutMs;
    this.idleWaitMs = options.idleWaitMs;
    this.http = new HttpConnection(this, app, busy);
  }

  /** Runs on the selector thread: waits for the next request. */
  void arm() {
    if (key.isValid()) {
      key.interestOps(SelectionKey.OP_READ);
    }
  }

  @Override
  public void park() {
    parkedAt = System.currentTimeMillis();
    host.park(this);
  }

  @Override
  public void close() {
    if (host.forget(this)) {
      Quietly.close(ch);
    }
  }

  @Override
  public void shutdownOutput() {
    try {
      ch.shutdownOutput();
    } catch (IOException ignored) {
      // the peer is gone; the close follows
    }
  }

  @Override
  public boolean secure() {
    return false;
  }

  @Override
  public boolean buffered() {
    return false;
  }

  @Override
  public String tlsSummary() {
    return null;
  }

  /** Waits until the channel is ready for {@code op}; false after {@code ms}. */
  boolean await(int op, int ms) throws IOException {
    Selector s = WAIT.get();
    SelectionKey k = ch.register(s, op);
    try {
      return s.select(ms) > 0;
    } finally {
      k.cancel();
      s.selectNow();
    }
  }

  /** A count above 0, {@link Conn#IDLE} when nothing came within the short wait, or -1. */
  int readChannel(ByteBuffer b) throws IOException {
    int n = ch.read(b);
    if (n == 0 && await(SelectionKey.OP_READ, idleWaitMs)) {
      n = ch.read(b);
    }
    return n;
  }

  void writeChannel(ByteBuffer... bufs) throws IOException {
    long left = 0;
    for (ByteBuffer b : bufs) {
      left += b.remaining();
    }
    while (left > 0) {
      long n = ch.write(bufs);
      left -= n;
      if (n == 0 && !await(SelectionKey.OP_WRITE, timeoutMs)) {
        throw new IOException("write timed out");
      }
    }
  }

  @Override
  public int read(byte[] buf, int off, int len) throws IOException {
    return readChannel(ByteBuffer.wrap(buf, off, len));
  }

  @Override
  public void write(byte[] head, byte[] body, int off, int len) throws IOException {
    writeChannel(ByteBuffer.wrap(head), ByteBuffer.wrap(body, off, len));
  }

  @Override
  public void sendFile(byte[] head, Path file, long length) throws IOException {
    writeChannel(ByteBuffer.wrap(head));
    try (FileChannel fc = FileChannel.open(file, StandardOpenOption.READ)) {
      long pos = 0;
      while (pos < length) {
        long n = fc.transferTo(pos, length - pos, ch);
        if (n > 0) {
          pos += n;
        } else if (pos >= fc.size()) {
          throw new IOException("file shrank while being sent");
        } else if (!await(SelectionKey.OP_WRITE, timeoutMs)) {
          throw new IOException("write timed out");
        }
      }
    }
  }
}
