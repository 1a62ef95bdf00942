// SPDX-License-Identifier: Apache-2.0
package com.quendo.vt;

import com.quendo.jni.JniSocketImpl;
import com.quendo.vfs.OpenSSLFactory;
import java.io.IOException;
import java.util.concurrent.locks.ReentrantLock;

/**
 * A connection with blocking-style calls for virtual threads: read, write and the TLS handshake
 * wait as long as their millisecond timeout allows, yet no native call ever waits. A call that
 * finds nothing to do parks its thread until the shared poller reports the descriptor ready, so
 * a virtual thread never holds its carrier while its peer is silent. Platform threads wait the
 * same way and see the same results, as with the blocking natives.
 *
 * <p>Results of the transfers: a count of bytes, or {@link #END} (the peer closed its sending
 * side), {@link #FAIL}, {@link #RESET}, {@link #TIMEOUT}, {@link #INTERRUPTED} (the thread's
 * interrupt status is set, and left set) or {@link #CLOSED}: the connection was closed before
 * or during the call, by any thread. A close wakes every thread waiting on the connection; the
 * descriptor and the native record are released once the last of them has left.
 *
 * <p>One reader and one writer may work at the same time; further readers (or writers) queue
 * behind them. A timeout of 0 never waits, and a negative one waits without limit.
 */
public final class ParkingSocket implements AutoCloseable {
  /** End of stream: the peer closed its sending side. */
  public static final int END = JniSocketImpl.NB_EOF;

  public static final int FAIL = WaitResults.FAIL;
  public static final int RESET = JniSocketImpl.RESULT_RESET;
  public static final int TIMEOUT = WaitResults.TIMEOUT;
  public static final int INTERRUPTED = WaitResults.INTERRUPTED;

  /** The connection was closed, by this thread or another, before or while the call waited. */
  public static final int CLOSED = WaitResults.CLOSED;

  private final JniSocketImpl impl;
  private final long conn;
  private final Slot slot;
  private final ReentrantLock readLock = new ReentrantLock();
  private final ReentrantLock writeLock = new ReentrantLock();
  private volatile boolean tls;
  // The wake-up count before the last read that took less than it asked for, so left the socket
  // (and, on TLS, the library's buffer) empty; MIN_VALUE when unknown. Read and written by the
  // reader only.
  private int drainedAt = Integer.MIN_VALUE;
  // A read takes at most this much at once, so a shorter one found nothing more waiting.
  private static final int DRAIN_BELOW = 16384;
  // Set when a failed handshake step closed the descriptor itself.
  private volatile boolean descriptorGone;

  private final class Slot extends Waitable {
    Slot(int fd) {
      super(fd);
    }

    @Override
    void release() {
      forget(!descriptorGone);
      impl.nativeClose(conn);
      impl.nativeFree(conn);
    }
  }

  /** Takes over a connected (or accepted) record of {@code impl}; the socket owns it from now on. */
  public ParkingSocket(JniSocketImpl impl, long conn) {
    this.impl = impl;
    this.conn = conn;
    this.slot = new Slot(impl.getNativeFd(conn));
  }

  /**
   * Connects to a numeric IPv4 or IPv6 address within {@code timeoutMs}. The connect itself runs
   * in the blocking native on a small pool of platform threads while the caller parks, so it
   * holds no carrier either; a connect still under way when the time runs out is closed by that
   * thread once it ends.
   */
  public static ParkingSocket connect(String host, int port, long timeoutMs) throws IOException {
    Connector.Connected c = Connector.connect(host, port, timeoutMs);
    return new ParkingSocket(c.impl, c.conn);
  }

  /** Switches an accepted connection to TLS with a configuration of {@link OpenSSLFactory}. */
  public boolean openTls(long config) {
    if (!slot.enter()) {
      return false;
    }
    try {
      tls = OpenSSLFactory.open(conn, config) != 0;
      return tls;
    } catch (RuntimeException e) {
      return false;
    } finally {
      slot.leave();
    }
  }

  /**
   * Takes note of a switch to TLS that another caller made with {@code OpenSSLFactory.open} on
   * this connection's record (one that holds the configuration): from now on the calls go through
   * the TLS natives. Returns false on a closed connection.
   */
  public boolean openedTls() {
    if (slot.isClosed()) {
      return false;
    }
    tls = true;
    return true;
  }

  /**
   * Runs the server side of the TLS handshake to its end: 0 when done, {@link #FAIL} when it
   * failed (the connection is then closed), or {@link #TIMEOUT}, {@link #INTERRUPTED}, {@link
   * #CLOSED}. Without it, the first read or write completes the handshake.
   */
  public int handshake(long timeoutMs) {
    if (!tls) {
      return slot.isClosed() ? CLOSED : 0;
    }
    if (!slot.enter()) {
      return CLOSED;
    }
    readLock.lock();
    writeLock.lock();
    Thread me = Thread.currentThread();
    slot.waiter(0, me);
    try {
      Waitable.Waits waits = slot.waits(0, timeoutMs);
      while (true) {
        int mark = slot.mark();
        if (slot.isClosed()) {
          return CLOSED;
        }
        // A failure is reported by the result alone (handshakeFailure tells why).
        int r = OpenSSLFactory.handshakeStep(conn);
        if (r == OpenSSLFactory.HANDSHAKE_DONE) {
          return 0;
        }
        if (r != OpenSSLFactory.HANDSHAKE_WANT_READ && r != OpenSSLFactory.HANDSHAKE_WANT_WRITE) {
          descriptorGone = true;
          slot.closeAndWake();
          return FAIL;
        }
        int a = waits.park(mark);
        if (a != WaitResults.RETRY) {
          return a;
        }
      }
    } finally {
      slot.waiter(0, null);
      writeLock.unlock();
      readLock.unlock();
      slot.leave();
    }
  }

  /**
   * Reads at least one byte, up to {@code length}, waiting at most {@code timeoutMs}: the count,
   * or a result code of the class comment. A request of 0 bytes returns 0.
   */
  public int read(byte[] buf, int offset, int length, long timeoutMs) {
    return transfer(false, buf, offset, length, timeoutMs);
  }

  /**
   * Writes all {@code length} bytes, waiting at most {@code timeoutMs} in all: {@code length},
   * or a result code of the class comment (some of the bytes may have been sent by then).
   */
  public int write(byte[] buf, int offset, int length, long timeoutMs) {
    return transfer(true, buf, offset, length, timeoutMs);
  }

  /** The wait-and-retry loop of both directions; a write goes on until all of it is sent. */
  private int transfer(boolean write, byte[] buf, int offset, int length, long timeoutMs) {
    if (!slot.enter()) {
      return CLOSED;
    }
    ReentrantLock lock = write ? writeLock : readLock;
    int side = write ? 1 : 0;
    lock.lock();
    slot.waiter(side, Thread.currentThread());
    try {
      Waitable.Waits waits = slot.waits(side, timeoutMs);
      boolean yielded = write;
      int done = 0;
      while (true) {
        int mark = slot.mark();
        if (slot.isClosed()) {
          return CLOSED;
        }
        int r;
        if (!write && mark == drainedAt && slot.watched() && !slot.peerEnded()) {
          // The last read emptied the socket and nothing was reported since: it is empty still.
          // Not after the peer's end, which may have come in with the last bytes and raises no
          // edge of its own; a TLS close alert read behind them is not a drain either (below).
          r = JniSocketImpl.NB_WANT_READ;
        } else {
          r = step(write, buf, offset + done, length - done);
          if (!write && r > 0 && r < length && r < DRAIN_BELOW && !(tls && OpenSSLFactory.inputEnded(conn))) {
            drainedAt = mark;
          }
        }
        if (write && r >= 0) {
          done += r;
          if (done >= length) {
            return length;
          }
          waits.armFailures = 0;
          continue;
        }
        if (r != JniSocketImpl.NB_WANT_READ && r != JniSocketImpl.NB_WANT_WRITE) {
          return r;
        }
        // A busy virtual thread scheduler first runs the other ready threads, the carrier's
        // poller among them: by then a peer in a request-response exchange has often answered,
        // and the wait below returns at once on the wake-up, without a park. Trying the call
        // again instead would cost a system call that mostly finds nothing; a platform thread
        // would only spend one on the yield.
        if (!yielded && timeoutMs != 0 && VirtualThreads.isVirtual(Thread.currentThread())) {
          yielded = true;
          Thread.yield();
        }
        int a = waits.park(mark);
        if (a != WaitResults.RETRY) {
          return a;
        }
      }
    } finally {
      slot.waiter(side, null);
      lock.unlock();
      slot.leave();
    }
  }

  private int step(boolean write, byte[] buf, int offset, int length) {
    if (write) {
      return tls ? OpenSSLFactory.writeNow(conn, buf, offset, length) : JniSocketImpl.writeNow(conn, buf, offset, length);
    }
    return tls ? OpenSSLFactory.readNow(conn, buf, offset, length) : JniSocketImpl.readNow(conn, buf, offset, length);
  }

  /** Sends the end of the stream; reading goes on. */
  public void shutdownOutput() {
    if (slot.enter()) {
      try {
        impl.nativeCloseWrite(conn);
      } finally {
        slot.leave();
      }
    }
  }

  /**
   * Closes the connection from any thread: every call waiting on it returns {@link #CLOSED} at
   * once, and later calls return it without waiting.
   */
  @Override
  public void close() {
    slot.closeAndWake();
  }

  public boolean isClosed() {
    return slot.isClosed();
  }

  public boolean isTls() {
    return tls;
  }

  /** The descriptor, -1 once released. */
  public int fd() {
    return slot.fd;
  }

  /** The native record, for the natives this class does not wrap; valid until {@link #close}. */
  public long handle() {
    return conn;
  }

  /** The natives' object of this connection (ports reported by the accept, cipher queries). */
  public JniSocketImpl natives() {
    return impl;
  }
}
