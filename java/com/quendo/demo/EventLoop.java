// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import com.quendo.jni.SelectManagerJni;
import java.util.ArrayDeque;
import java.util.Arrays;
import java.util.concurrent.ConcurrentLinkedQueue;

/**
 * One loop thread of the native transport and the connections it owns, from accept to close, in
 * the manner of nginx's workers and Netty's event loops.
 *
 * <p>The loop waits in its own select manager, whose registrations are edge-triggered: a
 * connection is registered once, at its accept, and is reported again only when new input (or,
 * while it waits to write, new room) arrives. So a connection is read until the socket is empty
 * (a short plain read, or a wait code), and is then simply left alone: parking costs no system
 * call. Requests are parsed and answered on the loop ({@link LoopConn}); the answers of pipelined
 * requests are gathered and written together, in order ({@link LoopOutput}). A write that does
 * not fit keeps the rest and waits for room in the same manager, and no further request of that
 * connection is read meanwhile. What the loop accepts and how the connections are dealt out is
 * the {@link Acceptor}'s.
 *
 * <p>Work that may wait long leaves the loop for a worker thread, using the blocking natives;
 * the loop takes no notice of the connection until the worker hands it back by changing its
 * registration to wait for output, which reports it to the loop as soon as the socket has room.
 */
final class EventLoop implements Runnable, LoopOwner, LoopHost {
  private static final int CHUNK = 65536;

  final long manager;
  private final LoopContext cx;
  private final SelectManagerJni select;
  private final App app;
  private final int timeoutMs;
  private final Acceptor acceptor;
  /** The loop's connections by descriptor; touched by the loop thread only. */
  private LoopConn[] byFd = new LoopConn[1024];
  private final byte[] in = new byte[HttpRequest.MAX_HEAD];
  private final Gathered out = new Gathered(4 * CHUNK);
  private long now = System.currentTimeMillis();
  /** Connections another loop accepted for this one, already registered in its manager. */
  private final ConcurrentLinkedQueue<LoopConn> incoming = new ConcurrentLinkedQueue<>();
  /** Work to run before the next wait; the loop thread's own. */
  private final ArrayDeque<Runnable> later = new ArrayDeque<>();
  private volatile int open;
  private volatile int away;

  EventLoop(LoopContext cx, long manager) {
    this.cx = cx;
    this.manager = manager;
    this.select = cx.select();
    this.app = cx.app();
    this.timeoutMs = cx.options().timeoutMs;
    this.acceptor = new Acceptor(cx, this);
  }

  /** Adds a listener before the loop starts; its readiness reports waiting connections. */
  void listen(long ss, int fd, boolean secure, boolean shared) {
    acceptor.listen(ss, fd, secure, shared);
  }

  /** Watches the listeners, on the loop's thread once its manager is set up; false on failure. */
  boolean watchListeners() {
    return acceptor.watch(manager);
  }

  /**
   * Closes the connections left once the loop thread has ended and the workers are done: those
   * that were away on a worker when the loop stopped.
   */
  void closeLeft() {
    takeIncoming();
    for (LoopConn c : byFd) {
      if (c != null) {
        c.close();
      }
    }
  }

  int openConnections() {
    return open;
  }

  /** Connections that wait for their next request (not those away on a worker). */
  int parkedConnections() {
    return Math.max(0, open - away);
  }

  @Override
  public void run() {
    long[] ready = new long[1024];
    long swept = now;
    try {
      while (cx.running()) {
        boolean busy = acceptor.stalled() || !later.isEmpty();
        int n = select.selectNative(manager, busy ? 0 : 1000, ready);
        now = System.currentTimeMillis();
        if (n < 0) {
          if (!cx.running()) {
            break;
          }
          Quietly.pause(1);
          continue;
        }
        if (!incoming.isEmpty()) {
          takeIncoming();
        }
        for (int i = 0; i < n; i++) {
          int fd = (int) ready[i];
          LoopConn c = fd < byFd.length ? byFd[fd] : null;
          if (c == null && !incoming.isEmpty()) {
            takeIncoming();
            c = fd < byFd.length ? byFd[fd] : null;
          }
          if (c != null) {
            c.ready();
          } else {
            acceptor.ready(fd);
          }
        }
        // Only what was queued before this point: a task that queues itself again waits a turn.
        for (int i = later.size(); i > 0; i--) {
          later.poll().run();
        }
        if (acceptor.stalled()) {
          acceptor.retryStalled();
        }
        if (now - swept >= 1000) {
          swept = now;
          sweep();
        }
      }
    } finally {
      later.clear();
      for (LoopConn c : byFd) {
        if (c != null && !c.away) {
          c.close();
        }
      }
    }
  }

  /** Idle keep-alive connections, stuck writes and handshakes past their time are closed. */
  private void sweep() {
    for (LoopConn c : byFd) {
      if (c != null && (!c.away || c.returned) && now > c.deadline) {
        if (c.away) {
          c.away = false;
          away--;
        }
        c.close();
      }
    }
  }

  // ---- connections coming in

  @Override
  public void adoptAccepted(RecordPool.Record rec, boolean secure, boolean dealLater) {
    adopt(new LoopConn(this, rec, secure, false, dealLater), true, true);
  }

  @Override
  public void handOver(RecordPool.Record rec, boolean secure, boolean established) {
    LoopConn c = new LoopConn(this, rec, secure, established, false);
    incoming.offer(c);
    if (c.fd >= 0) {
      // A refusal is never reported: the sweep closes it once its time is up.
      select.armNative(manager, c.fd, true, SelectManagerJni.WAIT_READ);
    }
  }

  private void takeIncoming() {
    for (LoopConn c; (c = incoming.poll()) != null; ) {
      // An established connection was counted by the loop that accepted it.
      adopt(c, false, !c.established);
    }
  }

  private void adopt(LoopConn c, boolean register, boolean counted) {
    int fd = c.fd;
    if (fd < 0) {
      c.close();
      return;
    }
    if (fd >= byFd.length) {
      byFd = Arrays.copyOf(byFd, Math.max(fd + 1, 2 * byFd.length));
    }
    byFd[fd] = c;
    open++;
    if (counted) {
      app.connections.incrementAndGet();
    }
    c.deadline = now + timeoutMs;
    if (!register) {
      return;
    }
    // Input already waiting is reported by the next select, as the edge of the registration.
    int r = select.armNative(manager, fd, true, SelectManagerJni.WAIT_READ);
    if (r < 0) {
      c.close();
    }
  }

  // ---- what the connections see of their loop

  @Override
  public LoopContext context() {
    return cx;
  }

  @Override
  public long manager() {
    return manager;
  }

  @Override
  public long now() {
    return now;
  }

  @Override
  public byte[] input() {
    return in;
  }

  @Override
  public Gathered gathered() {
    return out;
  }

  @Override
  public void forget(int fd, Object c) {
    if (fd >= 0 && fd < byFd.length && byFd[fd] == c) {
      byFd[fd] = null;
      open--;
    }
  }

  @Override
  public void away(int delta) {
    away += delta;
  }

  @Override
  public boolean deal(RecordPool.Record rec, boolean secure, int fd, Object c) {
    LoopOwner owner = cx.next();
    if (owner == this) {
      return false;
    }
    int r;
    try {
      r = select.removeNative(manager, fd);
    } catch (Exception e) {
      r = -1;
    }
    if (r < 0) {
      return false;
    }
    forget(fd, c);
    owner.handOver(rec, secure, true);
    return true;
  }

  @Override
  public void later(Runnable task) {
    later.add(task);
  }
}
