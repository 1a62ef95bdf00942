// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import com.quendo.jni.SelectManagerJni;
import java.util.ArrayList;
import java.util.List;

/**
 * The accepting side of one loop: the listeners it watches and the policy that deals their
 * connections out. A shared listener (one per port, watched by every loop) gives each loop one
 * connection per turn, so the idle loops take most, and the connections go to the loops in turn:
 * plain ones at once, TLS ones once established, since their handshake runs on the loop that
 * accepted them (a hand-over in the middle of it costs the context switches of a second loop).
 * A loop's own listener ({@code SO_REUSEPORT}) gives it all that wait, and they stay with it.
 */
final class Acceptor {
  /** Plain and TLS listeners this loop accepts from: their descriptors and records. */
  private static final class Listener {
    final long ss;
    final int fd;
    final boolean secure;
    /** Watched by every loop: each takes one connection per turn. */
    final boolean shared;
    /** Connections may be waiting that no new edge will report. */
    boolean stalled;

    Listener(long ss, int fd, boolean secure, boolean shared) {
      this.ss = ss;
      this.fd = fd;
      this.secure = secure;
      this.shared = shared;
    }
  }

  private final LoopContext cx;
  private final LoopOwner self;
  private final List<Listener> listeners = new ArrayList<>();
  /** Some listener is stalled: the loop's next select must not wait. */
  private boolean stalled;

  Acceptor(LoopContext cx, LoopOwner self) {
    this.cx = cx;
    this.self = self;
  }

  /** Adds a listener before the loop starts; its readiness reports waiting connections. */
  void listen(long ss, int fd, boolean secure, boolean shared) {
    listeners.add(new Listener(ss, fd, secure, shared));
  }

  /** Watches the listeners in the loop's manager, on the loop's thread; false on failure. */
  boolean watch(long manager) {
    SelectManagerJni select = cx.select();
    for (Listener l : listeners) {
      try {
        if (select.addNative(manager, l.fd, true) < 0) {
          return false;
        }
      } catch (Exception e) {
        return false;
      }
    }
    return true;
  }

  boolean stalled() {
    return stalled;
  }

  /** The select reported {@code fd}, which is no connection of the loop: a listener's, if any. */
  void ready(int fd) {
    for (Listener l : listeners) {
      if (l.fd == fd) {
        acceptAll(l);
        return;
      }
    }
  }

  /** Tries the listeners whose connections no new edge will report. */
  void retryStalled() {
    stalled = false;
    for (Listener l : listeners) {
      if (l.stalled) {
        acceptAll(l);
      }
    }
  }

  /**
   * Takes the connections waiting on the listener. Its readiness is an edge, reported once for
   * all of them, so what is left (a shared listener's turn is one connection; a failure, such as
   * running out of descriptors) is tried again after the next select, which then does not wait.
   */
  private void acceptAll(Listener l) {
    l.stalled = false;
    RecordPool spares = cx.spares(l.secure);
    for (int taken = 0; cx.running(); taken++) {
      if (l.shared && taken > 0) {
        l.stalled = stalled = true;
        return;
      }
      RecordPool.Record rec = spares.take();
      if (rec == null) {
        l.stalled = stalled = true;
        return;
      }
      int r;
      try {
        // No address arrays: this server does not report peers, so the accept skips that work.
        r = rec.sock.acceptNow(l.ss, rec.conn, null, null);
      } catch (Exception e) {
        r = -1;
      }
      if (r != 1) {
        spares.give(rec, true);
        if (r < 0) {
          l.stalled = stalled = true;
          // Out of descriptors repeats at once: do not spin on it.
          Quietly.pause(5);
        }
        return;
      }
      if (l.secure && !cx.openTls(rec.conn)) {
        rec.sock.nativeClose(rec.conn);
        spares.give(rec, true);
        continue;
      }
      if (l.secure || !l.shared) {
        self.adoptAccepted(rec, l.secure, l.shared);
        continue;
      }
      LoopOwner owner = cx.next();
      if (owner == self) {
        self.adoptAccepted(rec, false, false);
      } else {
        owner.handOver(rec, false, false);
      }
    }
  }
}
