package com.quendo.vt;

import com.quendo.jni.JniSocketImpl;
import com.quendo.jni.SelectManagerJni;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.LockSupport;

/**
 * One descriptor that threads wait on: its registration with the shared poller, the threads
 * parked on it, and a count of the calls inside it so that a close from any thread wakes them
 * all and the descriptor itself is released only once the last of them has left.
 *
 * <p>A wait parks the calling thread (LockSupport.parkNanos), so a virtual thread gives its
 * carrier back while it waits; the poller unparks it when the descriptor is reported ready.
 * The registration is edge-triggered and stays in place between waits, so a wait in the
 * direction already registered needs no system call: the call that just found nothing to do
 * came after the last edge, and any readiness since raises a new one.
 */
abstract class Waitable {
  /** Results of {@link #await}: try the call again; the wait could not be registered. */
  static final int RETRY = 0;

  static final int ARM_FAILED = 1;

  private static final int CLOSED_BIT = 1 << 30;
  private static final long NO_POLLER_SLICE_NS = 2_000_000L;

  final int fd;
  private final Poller poller;
  private final AtomicInteger state = new AtomicInteger();
  private final AtomicInteger wakeups = new AtomicInteger();
  // Parked threads by side: 0 reading (or accepting), 1 writing. One thread per side at a time.
  private volatile Thread reader;
  private volatile Thread writer;
  // Guarded by this.
  private boolean registered;
  private int registeredDirection = -1;
  private int writeWaiters;

  Waitable(int fd) {
    this.fd = fd;
    this.poller = fd >= 0 ? Poller.of(fd) : null;
  }

  /** Releases the descriptor: called once, by the last call to leave after a close. */
  abstract void release(boolean registeredWithPoller);

  /** Enters a call; false once closed. */
  final boolean enter() {
    while (true) {
      int s = state.get();
      if ((s & CLOSED_BIT) != 0) {
        return false;
      }
      if (state.compareAndSet(s, s + 1)) {
        return true;
      }
    }
  }

  /** Leaves a call; the last one out after a close releases the descriptor. */
  final void leave() {
    if (state.decrementAndGet() == CLOSED_BIT) {
      finish();
    }
  }

  final boolean isClosed() {
    return (state.get() & CLOSED_BIT) != 0;
  }

  /**
   * Marks the descriptor closed and wakes every thread parked on it; the descriptor is released
   * now if no call is inside, otherwise by the last one to leave. False when already closed.
   */
  final boolean closeAndWake() {
    int before = state.getAndUpdate(s -> s | CLOSED_BIT);
    if ((before & CLOSED_BIT) != 0) {
      return false;
    }
    wake();
    if (before == 0) {
      finish();
    }
    return true;
  }

  private void finish() {
    boolean wasRegistered;
    synchronized (this) {
      wasRegistered = registered;
      registered = false;
    }
    release(wasRegistered);
  }

  /** Drops the poller's registration; the descriptor must still be open when {@code open}. */
  final void forget(boolean open) {
    if (poller != null) {
      poller.forget(this, open);
    }
  }

  /** Called by the poller (and by a close): every parked thread looks again. */
  final void wake() {
    wakeups.incrementAndGet();
    Thread t = reader;
    if (t != null) {
      LockSupport.unpark(t);
    }
    t = writer;
    if (t != null) {
      LockSupport.unpark(t);
    }
  }

  /** Sets the parked thread of a side before the call it waits for; null after. */
  final void waiter(int side, Thread t) {
    if (side == 0) {
      reader = t;
    } else {
      writer = t;
    }
  }

  /** The wake-up count, read before the call whose would-block result leads to {@link #await}. */
  final int mark() {
    return wakeups.get();
  }

  /** Nanosecond deadline of a millisecond timeout; negative means none. */
  static long deadline(long timeoutMs) {
    if (timeoutMs < 0) {
      return Long.MAX_VALUE;
    }
    long now = System.nanoTime();
    long d = now + timeoutMs * 1_000_000L;
    return d - now < 0 ? Long.MAX_VALUE : d;
  }

  /** The waits of one call that may wait at most {@code timeoutMs} in all (0: never). */
  final Waits waits(long timeoutMs) {
    return new Waits(this, timeoutMs);
  }

  /** The waits of one call: its deadline, and how often arming the poller failed in a row. */
  static final class Waits {
    private final Waitable slot;
    private final long timeoutMs;
    private final long deadline;
    int armFailures;

    private Waits(Waitable slot, long timeoutMs) {
      this.slot = slot;
      this.timeoutMs = timeoutMs;
      this.deadline = deadline(timeoutMs);
    }

    /**
     * Parks until the descriptor is ready in {@code direction}, as {@link #await} does (a call
     * with no time to wait gives the timeout at once): {@link #RETRY} to try the call again, which
     * a failed arming also gives twice in a row before it counts as {@link ParkingSocket#FAIL},
     * or the call's result.
     */
    int park(int direction, int mark) {
      int a = timeoutMs == 0 ? ParkingSocket.TIMEOUT : slot.await(direction, mark, deadline);
      if (a == ARM_FAILED) {
        return ++armFailures <= 2 ? RETRY : ParkingSocket.FAIL;
      }
      return a;
    }
  }

  /**
   * Parks the calling thread until the descriptor is ready in {@code direction} (a wait code of
   * the select manager), a close, an interrupt or the deadline. {@code mark} is {@link #mark()}
   * taken before the call that found nothing to do, with the thread already set as the waiter of
   * its side. Returns {@link #RETRY}, {@link #ARM_FAILED}, or one of the results {@link
   * ParkingSocket#CLOSED}, {@link JniSocketImpl#RESULT_TIMEOUT}, {@link
   * JniSocketImpl#RESULT_INTERRUPTED}.
   */
  final int await(int direction, int mark, long deadline) {
    if (isClosed()) {
      return ParkingSocket.CLOSED;
    }
    if (Thread.currentThread().isInterrupted()) {
      return JniSocketImpl.RESULT_INTERRUPTED;
    }
    if (deadline != Long.MAX_VALUE && deadline - System.nanoTime() <= 0) {
      return JniSocketImpl.RESULT_TIMEOUT;
    }
    if (poller == null) {
      return sleepSlice(deadline);
    }
    boolean forWrite = direction == SelectManagerJni.WAIT_WRITE;
    int armed = arm(forWrite);
    try {
      if (armed != 0) {
        return armed > 0 ? RETRY : ARM_FAILED;
      }
      while (wakeups.get() == mark) {
        if (isClosed()) {
          return ParkingSocket.CLOSED;
        }
        if (Thread.currentThread().isInterrupted()) {
          return JniSocketImpl.RESULT_INTERRUPTED;
        }
        if (deadline == Long.MAX_VALUE) {
          LockSupport.park(this);
        } else {
          long left = deadline - System.nanoTime();
          if (left <= 0) {
            return JniSocketImpl.RESULT_TIMEOUT;
          }
          LockSupport.parkNanos(this, left);
        }
      }
      return isClosed() ? ParkingSocket.CLOSED : RETRY;
    } finally {
      if (forWrite) {
        synchronized (this) {
          writeWaiters--;
        }
      }
    }
  }

  /**
   * Registers or changes the registration so the poller reports the direction: waiting to write
   * takes precedence (it reports input too), so a reader and a writer can wait together. 1 when
   * ready already, 0 to park, -1 on failure or a hung-up peer (the call then sees why).
   */
  private synchronized int arm(boolean forWrite) {
    if (forWrite) {
      writeWaiters++;
    }
    int want = forWrite || writeWaiters > 0 ? SelectManagerJni.WAIT_WRITE : SelectManagerJni.WAIT_READ;
    if (registered && want == registeredDirection) {
      return 0;
    }
    if (isClosed()) {
      return 0;  // the close already woke everyone; the caller sees it before parking
    }
    int r = poller.watch(this, !registered, want);
    if (r == -2) {
      return -1;
    }
    registered = true;
    registeredDirection = want;
    return r;
  }

  private int sleepSlice(long deadline) {
    long slice = NO_POLLER_SLICE_NS;
    if (deadline != Long.MAX_VALUE) {
      slice = Math.min(slice, deadline - System.nanoTime());
    }
    if (slice > 0) {
      LockSupport.parkNanos(this, slice);
    }
    return isClosed() ? ParkingSocket.CLOSED : RETRY;
  }
}
