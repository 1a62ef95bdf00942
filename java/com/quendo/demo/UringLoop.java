// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import com.quendo.jni.UringLoopJni;
import com.quendo.vfs.RingTlsJni;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * One loop thread on an io_uring ring ({@link UringLoopJni}): the ring accepts from the loop's
 * listeners and receives on every connection by itself, and each turn is one call into the
 * library, which submits the sends the previous turn queued, waits, and returns every completion
 * with the bytes received. The connections are served in the order their completions came.
 */
final class UringLoop implements Runnable, RingHost {
  private static final int RING_ENTRIES = 4096;
  private static final int RING_BUFFERS = 1024;
  private static final int RING_BUFFER_SIZE = 8192;
  private static final int EVENTS = 4096;

  private final App app;
  private final int timeoutMs;
  /** The listeners' descriptors and, for TLS ones, their records (0 for plain), by tag. */
  private final List<long[]> listeners = new ArrayList<>();
  private final long[] events = new long[EVENTS];
  /** The bytes of one turn's receives; a few buffers' worth, the rest waits for the next turn. */
  private final byte[] data = new byte[64 * RING_BUFFER_SIZE];
  private final Gathered out = new Gathered(4 * 65536);
  private final byte[] plain = new byte[65536];
  private final byte[] cipher = new byte[65536 + 4096];
  private final byte[] fileChunk = new byte[65536];
  private UringConn[] bySlot = new UringConn[1024];
  private long now = System.currentTimeMillis();
  private long acceptRetryAt;
  private final List<Integer> stoppedAccepts = new ArrayList<>();
  private volatile boolean running = true;
  private volatile int open;
  /** Set on the loop's thread once it has made its ring; 0 until then and when it could not. */
  volatile long ring;

  UringLoop(App app, Options options) {
    this.app = app;
    this.timeoutMs = options.timeoutMs;
  }

  /** Adds a listener before the loop starts: {@code tlsListener} is its record, 0 for plain. */
  void listen(int fd, long tlsListener) {
    listeners.add(new long[] {fd, tlsListener});
  }

  /** Makes the ring and starts the accepts, on the loop's thread; 0, or why it failed. */
  int open() {
    long r = UringLoopJni.createNative(RING_ENTRIES, RING_BUFFERS, RING_BUFFER_SIZE);
    if (r == 0) {
      int why = UringLoopJni.probeNative();
      return why < 0 ? why : UringLoopJni.UNAVAILABLE;
    }
    for (int i = 0; i < listeners.size(); i++) {
      int rc = UringLoopJni.listenNative(r, (int) listeners.get(i)[0], i);
      if (rc < 0) {
        UringLoopJni.freeNative(r);
        return rc;
      }
    }
    ring = r;
    return 0;
  }

  @Override
  public App app() {
    return app;
  }

  @Override
  public int timeoutMs() {
    return timeoutMs;
  }

  @Override
  public long now() {
    return now;
  }

  @Override
  public Gathered gathered() {
    return out;
  }

  @Override
  public byte[] plain() {
    return plain;
  }

  @Override
  public byte[] cipher() {
    return cipher;
  }

  @Override
  public byte[] fileChunk() {
    return fileChunk;
  }

  int openConnections() {
    return open;
  }

  @Override
  public long ring() {
    return ring;
  }

  @Override
  public void forget(int slot, Object c) {
    if (slot < bySlot.length && bySlot[slot] == c) {
      bySlot[slot] = null;
      open--;
    }
  }

  void stop() {
    running = false;
    long r = ring;
    if (r != 0) {
      UringLoopJni.wakeNative(r);
    }
  }

  @Override
  public void run() {
    long swept = now;
    try {
      while (running && app.running()) {
        int n = UringLoopJni.waitNative(ring, stoppedAccepts.isEmpty() ? 1000 : 5, events, data);
        now = System.currentTimeMillis();
        if (n < 0) {
          break;
        }
        int at = 0;
        for (int i = 0; i < n; i++) {
          long e = events[i];
          int slot = UringLoopJni.slot(e);
          int value = UringLoopJni.value(e);
          switch (UringLoopJni.kind(e)) {
            case UringLoopJni.ACCEPTED:
              adopt(slot, value);
              break;
            case UringLoopJni.RECEIVED: {
              UringConn c = slot < bySlot.length ? bySlot[slot] : null;
              if (value > 0) {
                if (c != null) {
                  c.received(data, at, value);
                }
                at += value;
              } else if (c != null) {
                c.ended(value);
              }
              break;
            }
            case UringLoopJni.SENT: {
              UringConn c = slot < bySlot.length ? bySlot[slot] : null;
              if (c != null) {
                c.sent(value);
              }
              break;
            }
            case UringLoopJni.ACCEPT_STOPPED:
              // Out of descriptors repeats at once: try again after a pause.
              stoppedAccepts.add(slot);
              acceptRetryAt = now + 5;
              break;
            default:
              break;
          }
        }
        if (!stoppedAccepts.isEmpty() && now >= acceptRetryAt) {
          List<Integer> again = new ArrayList<>(stoppedAccepts);
          stoppedAccepts.clear();
          for (int tag : again) {
            if (UringLoopJni.listenNative(ring, (int) listeners.get(tag)[0], tag) < 0) {
              stoppedAccepts.add(tag);
              acceptRetryAt = now + 5;
            }
          }
        }
        if (now - swept >= 1000) {
          swept = now;
          sweep();
        }
      }
    } finally {
      for (UringConn c : bySlot) {
        if (c != null) {
          c.close();
        }
      }
    }
  }

  /** Frees the ring once the loop thread has ended. */
  void free() {
    long r = ring;
    ring = 0;
    if (r != 0) {
      UringLoopJni.freeNative(r);
    }
  }

  private void adopt(int slot, int tag) {
    if (slot >= bySlot.length) {
      bySlot = Arrays.copyOf(bySlot, Math.max(slot + 1, 2 * bySlot.length));
    }
    long ss = tag >= 0 && tag < listeners.size() ? listeners.get(tag)[1] : 0;
    long tls = 0;
    if (ss != 0) {
      tls = RingTlsJni.newNative(ss);
      if (tls == 0) {
        UringLoopJni.closeNative(ring, slot);
        return;
      }
    }
    UringConn c = new UringConn(this, slot, tls);
    bySlot[slot] = c;
    open++;
    app.connections.incrementAndGet();
  }

  /** Idle keep-alive connections, stuck writes and drains past their time are closed. */
  private void sweep() {
    for (UringConn c : bySlot) {
      if (c != null && now > c.deadline) {
        c.close();
      }
    }
  }
}
