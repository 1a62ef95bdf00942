// SPDX-License-Identifier: Apache-2.0
package com.quendo.vt;

import com.quendo.jni.JniServerSocketImpl;
import com.quendo.jni.JniSocketImpl;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.net.SocketException;
import java.net.SocketTimeoutException;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ClosedChannelException;
import java.util.concurrent.locks.ReentrantLock;

/**
 * A listener whose accept parks the calling thread until a connection waits (or the timeout runs
 * out, or the listener closes), as {@link ParkingSocket} does for transfers. Any number of
 * threads may accept; they take connections one at a time.
 */
public final class ParkingServerSocket implements AutoCloseable {
  private final JniServerSocketImpl server;
  private final long ss;
  private final Slot slot;
  private final ReentrantLock acceptLock = new ReentrantLock();

  private final class Slot extends Waitable {
    Slot(int fd) {
      super(fd);
    }

    @Override
    void release() {
      forget(true);
      server.closeNative(ss);
    }
  }

  /** Takes over a listening socket of {@code server} (after its listen); it owns it from now on. */
  public ParkingServerSocket(JniServerSocketImpl server, long ss) {
    this.server = server;
    this.ss = ss;
    this.slot = new Slot(server.nativeGetSystemFD(ss));
  }

  /**
   * Binds and listens on a numeric address (null for every address) and port (0 for any free
   * one); with {@code shared}, several listeners can share the port and the kernel spreads the
   * connections over them.
   */
  public static ParkingServerSocket bind(String addr, int port, int backlog, boolean shared) throws IOException {
    JniServerSocketImpl server = new JniServerSocketImpl();
    long ss = shared ? server.bindPortShared(addr, port) : server.bindPort(addr, port);
    if (ss == 0) {
      throw new SocketException("cannot bind " + (addr == null ? "*" : addr) + ":" + port);
    }
    server.nativeListen(ss, backlog);
    return new ParkingServerSocket(server, ss);
  }

  /**
   * The next connection, waiting at most {@code timeoutMs} (0: only one already waiting; negative:
   * without limit). Throws SocketTimeoutException when the time ran out, AsynchronousCloseException
   * when the listener was closed while waiting, ClosedChannelException when it was closed before,
   * InterruptedIOException when the thread was interrupted (its status stays set).
   */
  public ParkingSocket accept(long timeoutMs) throws IOException {
    if (!slot.enter()) {
      throw new ClosedChannelException();
    }
    JniSocketImpl impl = new JniSocketImpl();
    long conn = impl.nativeAllocate();
    try {
      if (conn == 0) {
        throw new IOException("no memory for a connection record");
      }
      acceptLock.lock();
      slot.waiter(0, Thread.currentThread());
      try {
        Waitable.Waits waits = slot.waits(0, timeoutMs);
        byte[] local = new byte[16];
        byte[] remote = new byte[16];
        while (true) {
          int mark = slot.mark();
          if (slot.isClosed()) {
            throw new AsynchronousCloseException();
          }
          int r = impl.acceptNow(ss, conn, local, remote);
          if (r == 1) {
            ParkingSocket s = new ParkingSocket(impl, conn);
            conn = 0;
            return s;
          }
          if (r < 0) {
            if (slot.isClosed()) {
              throw new AsynchronousCloseException();
            }
            throw new SocketException("accept failed");
          }
          int a = waits.park(mark);
          if (a == WaitResults.RETRY) {
            continue;
          }
          switch (a) {
            case WaitResults.CLOSED:
              throw new AsynchronousCloseException();
            case WaitResults.TIMEOUT:
              throw new SocketTimeoutException("no connection within " + timeoutMs + " ms");
            case WaitResults.INTERRUPTED:
              throw new InterruptedIOException("accept interrupted");
            default:
              throw new SocketException("cannot wait for connections on this listener");
          }
        }
      } finally {
        slot.waiter(0, null);
        acceptLock.unlock();
      }
    } finally {
      if (conn != 0) {
        impl.nativeFree(conn);
      }
      slot.leave();
    }
  }

  /** Bound port. */
  public int localPort() {
    return server.getLocalPort(ss);
  }

  /** The natives' object of the listener, for its option setters. */
  public JniServerSocketImpl natives() {
    return server;
  }

  /** The listener record, for binding a TLS configuration; valid until {@link #close}. */
  public long handle() {
    return ss;
  }

  /** Closes the listener from any thread; waiting accepts end with AsynchronousCloseException. */
  @Override
  public void close() {
    slot.closeAndWake();
  }

  public boolean isClosed() {
    return slot.isClosed();
  }
}
