// SPDX-License-Identifier: Apache-2.0
package com.quendo.vt;

import com.quendo.jni.JniSocketImpl;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.net.ConnectException;
import java.net.SocketTimeoutException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.LockSupport;

/**
 * Outgoing connects. The connect native waits for the peer's answer, so it runs on a pool of
 * platform threads while the caller parks: a virtual caller keeps no carrier, and every caller
 * gets its timeout. A connect the caller gave up on is closed by its pool thread when it ends.
 */
final class Connector implements Runnable {
  private static final int PENDING = 0;
  private static final int CONNECTED = 1;
  private static final int FAILED = 2;
  private static final int ABANDONED = 3;

  private static final ExecutorService POOL = new ThreadPoolExecutor(0, Integer.MAX_VALUE, 30, TimeUnit.SECONDS,
      new SynchronousQueue<>(), r -> {
        Thread t = new Thread(r, "halverin-connect");
        t.setDaemon(true);
        return t;
      });

  private final JniSocketImpl impl = new JniSocketImpl();
  private final long conn;
  private final String host;
  private final int port;
  private final Thread caller = Thread.currentThread();
  private final AtomicInteger state = new AtomicInteger(PENDING);
  private volatile String failure;

  private Connector(long conn, String host, int port) {
    this.conn = conn;
    this.host = host;
    this.port = port;
  }

  /** A connected record and the object that owns its natives. */
  static final class Connected {
    final JniSocketImpl impl;
    final long conn;

    Connected(JniSocketImpl impl, long conn) {
      this.impl = impl;
      this.conn = conn;
    }
  }

  static Connected connect(String host, int port, long timeoutMs) throws IOException {
    JniSocketImpl records = new JniSocketImpl();
    long conn = records.nativeAllocate();
    if (conn == 0) {
      throw new IOException("no memory for a connection record");
    }
    Connector c = new Connector(conn, host, port);
    POOL.execute(c);
    long deadline = Waitable.deadline(timeoutMs);
    while (c.state.get() == PENDING) {
      long left = deadline == Long.MAX_VALUE ? Long.MAX_VALUE : deadline - System.nanoTime();
      boolean interrupted = Thread.currentThread().isInterrupted();
      if ((left <= 0 || interrupted) && c.state.compareAndSet(PENDING, ABANDONED)) {
        if (interrupted) {
          throw new InterruptedIOException("connect to " + host + ":" + port + " interrupted");
        }
        throw new SocketTimeoutException("connect to " + host + ":" + port + " timed out after " + timeoutMs + " ms");
      }
      if (left == Long.MAX_VALUE) {
        LockSupport.park(c);
      } else if (left > 0) {
        LockSupport.parkNanos(c, left);
      }
    }
    if (c.state.get() == CONNECTED) {
      return new Connected(c.impl, conn);
    }
    c.impl.nativeFree(conn);
    throw new ConnectException("connect to " + host + ":" + port + " failed"
        + (c.failure != null ? ": " + c.failure : ""));
  }

  @Override
  public void run() {
    boolean ok;
    try {
      ok = impl.nativeConnect(conn, host, port);
    } catch (Exception e) {
      failure = e.getMessage();
      ok = false;
    }
    if (!state.compareAndSet(PENDING, ok ? CONNECTED : FAILED)) {
      if (ok) {
        impl.nativeClose(conn);
      }
      impl.nativeFree(conn);
      return;
    }
    LockSupport.unpark(caller);
  }
}
