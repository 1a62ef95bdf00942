// SPDX-License-Identifier: Apache-2.0
package com.quendo.vt;

import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.LockSupport;

/**
 * One descriptor that threads wait on: its registration with the poller, the threads parked on
 * it, and a count of the calls inside it so that a close from any thread wakes them all and the
 * descriptor itself is released only once the last of them has left.
 *
 * <p>A wait parks the calling thread, so a virtual thread gives its carrier back while it waits;
 * the poller unparks it when the descriptor reports a change. The descriptor is registered once,
 * for input and output, edge-triggered, and stays registered until it is released, so a wait
 * needs no system call: the call that just found nothing to do came after the last edge, and any
 * readiness since raises a new one.
 *
 * <p>A long wait parks without a timeout: the poller's timer wakes it once its deadline comes
 * near, and the last stretch is a timed park. This keeps the common wait, for the next request of
 * a keep-alive connection with a timeout of seconds, off the scheduler's timer queue.
 */
abstract class Waitable implements Watched {
  /** Waits with at least this long left park untimed; the timer wakes them nearer the deadline. */
  static final long UNTIMED_FROM_NS = 1_000_000_000L;

  private static final int CLOSED_BIT = 1 << 30;
  private static final long NO_POLLER_SLICE_NS = 2_000_000L;

  final int fd;
  private final Poller poller;
  private final AtomicInteger state = new AtomicInteger();
  private final AtomicInteger wakeups = new AtomicInteger();
  // Parked threads by side: 0 reading (or accepting), 1 writing. One thread per side at a time.
  private volatile Thread reader;
  private volatile Thread writer;
  // The deadline of a side's untimed park, for the timer; 0 while none.
  private volatile long readerDeadline;
  private volatile long writerDeadline;
  // Written only inside a call (or before the first), read by the last one out.
  private volatile boolean registered;
  // Set for good once the poller reported the peer's end or a hang-up.
  private volatile boolean hungUp;

  Waitable(int fd) {
    this.fd = fd;
    this.poller = fd >= 0 ? Poller.instance() : null;
    if (poller != null) {
      registered = poller.register(this);
    }
  }

  /** Releases the descriptor: called once, by the last call to leave after a close. */
  abstract void release();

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
      release();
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
    int before;
    do {
      before = state.get();
      if ((before & CLOSED_BIT) != 0) {
        return false;
      }
    } while (!state.compareAndSet(before, before | CLOSED_BIT));
    wake();
    if (before == 0) {
      release();
    }
    return true;
  }

  /**
   * Drops the poller's registration, before the descriptor is closed (so that its number, once
   * reused, reaches the new owner); {@code open} when the descriptor is still open.
   */
  final void forget(boolean open) {
    if (poller != null) {
      poller.forget(this, open && registered);
      registered = false;
    }
  }

  /** Whether the poller reports this descriptor's changes (each one raises {@link #mark()}). */
  final boolean watched() {
    return registered;
  }

  /** Called by the poller (and by a close): every parked thread looks again. */
  @Override
  public final int fd() {
    return fd;
  }

  @Override
  public final void wake() {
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

  @Override
  public final void hungUp() {
    hungUp = true;
  }

  /**
   * Whether the poller reported the peer's end: no further edge may come then, so a read that
   * took less than it asked proves nothing about what is left.
   */
  final boolean peerEnded() {
    return hungUp;
  }

  /** Called by the poller's timer: wakes the untimed parks whose deadline is near. */
  @Override
  public final void expire(long now) {
    long d = readerDeadline;
    Thread t;
    if (d != 0 && d - now < UNTIMED_FROM_NS && (t = reader) != null) {
      LockSupport.unpark(t);
    }
    d = writerDeadline;
    if (d != 0 && d - now < UNTIMED_FROM_NS && (t = writer) != null) {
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

  /** The wake-up count, read before the call whose would-block result leads to a wait. */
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

  /** The waits of one call on {@code side} that may wait at most {@code timeoutMs} in all (0: never). */
  final Waits waits(int side, long timeoutMs) {
    return new Waits(this, side, timeoutMs);
  }

  /** The waits of one call: its side, its deadline, and how often registering failed in a row. */
  static final class Waits {
    private final Waitable slot;
    private final int side;
    private final long timeoutMs;
    private final long deadline;
    int armFailures;

    private Waits(Waitable slot, int side, long timeoutMs) {
      this.slot = slot;
      this.side = side;
      this.timeoutMs = timeoutMs;
      this.deadline = deadline(timeoutMs);
    }

    /**
     * Parks until the descriptor changes state, a close, an interrupt or the deadline (a call
     * with no time to wait gives the timeout at once). {@code mark} is {@link #mark()} taken
     * before the call that found nothing to do, with the thread already set as the waiter of
     * its side. Returns {@link WaitResults#RETRY} to try the call again, which a failed
     * registration also gives twice in a row before it counts as {@link WaitResults#FAIL}, or
     * {@link WaitResults#CLOSED}, {@link WaitResults#TIMEOUT}, {@link WaitResults#INTERRUPTED}.
     */
    int park(int mark) {
      if (timeoutMs == 0) {
        return WaitResults.TIMEOUT;
      }
      int a = slot.await(side, mark, deadline);
      if (a == WaitResults.FAIL) {
        return ++armFailures <= 2 ? WaitResults.RETRY : WaitResults.FAIL;
      }
      return a;
    }
  }

  private int await(int side, int mark, long deadline) {
    if (isClosed()) {
      return WaitResults.CLOSED;
    }
    if (Thread.currentThread().isInterrupted()) {
      return WaitResults.INTERRUPTED;
    }
    if (deadline != Long.MAX_VALUE && deadline - System.nanoTime() <= 0) {
      return WaitResults.TIMEOUT;
    }
    if (poller == null) {
      return sleepSlice(deadline);
    }
    if (!registered) {
      // The registration at creation failed (no memory, a descriptor limit): try it again now.
      registered = poller.register(this);
      return registered ? WaitResults.RETRY : WaitResults.FAIL;
    }
    try {
      while (wakeups.get() == mark) {
        if (isClosed()) {
          return WaitResults.CLOSED;
        }
        if (Thread.currentThread().isInterrupted()) {
          return WaitResults.INTERRUPTED;
        }
        if (deadline == Long.MAX_VALUE) {
          LockSupport.park(this);
          continue;
        }
        long left = deadline - System.nanoTime();
        if (left <= 0) {
          return WaitResults.TIMEOUT;
        }
        if (left >= UNTIMED_FROM_NS) {
          setDeadline(side, deadline);
          LockSupport.park(this);
        } else {
          LockSupport.parkNanos(this, left);
        }
      }
      return isClosed() ? WaitResults.CLOSED : WaitResults.RETRY;
    } finally {
      setDeadline(side, 0);
    }
  }

  private void setDeadline(int side, long d) {
    if (side == 0) {
      if (readerDeadline != d) {
        readerDeadline = d;
      }
    } else if (writerDeadline != d) {
      writerDeadline = d;
    }
  }

  private int sleepSlice(long deadline) {
    long slice = NO_POLLER_SLICE_NS;
    if (deadline != Long.MAX_VALUE) {
      slice = Math.min(slice, deadline - System.nanoTime());
    }
    if (slice > 0) {
      LockSupport.parkNanos(this, slice);
    }
    return isClosed() ? WaitResults.CLOSED : WaitResults.RETRY;
  }
}
