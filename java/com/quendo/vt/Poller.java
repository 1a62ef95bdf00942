package com.quendo.vt;

import com.quendo.jni.SelectManagerJni;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.locks.LockSupport;

/**
 * The shared pollers behind every parking connection: a few platform threads, each selecting
 * forever on one edge-triggered select manager and waking the threads parked on the descriptors
 * it reports. A descriptor always goes to the same poller (by its number), so its registration
 * lives in one manager. Where the build has no poller (the portable variant) {@link #of} gives
 * null and waits fall back to short sleeps.
 */
final class Poller implements Runnable {
  private static final Object LOCK = new Object();
  private static volatile Poller[] pollers;

  private final SelectManagerJni manager = new SelectManagerJni();
  private final long handle;
  private final ConcurrentHashMap<Integer, Waitable> targets = new ConcurrentHashMap<>();
  private final CountDownLatch initialised = new CountDownLatch(1);

  private Poller(long handle) {
    this.handle = handle;
  }

  /** The poller of a descriptor, or null when the system has none. */
  static Poller of(int fd) {
    Poller[] p = pollers;
    if (p == null) {
      p = start();
    }
    return p.length == 0 ? null : p[(fd & Integer.MAX_VALUE) % p.length];
  }

  /** How many pollers run: one, or two on machines of eight CPUs and more; a property overrides. */
  static int count() {
    int cpus = Runtime.getRuntime().availableProcessors();
    return Math.max(1, Integer.getInteger("halverin.vt.pollers", cpus >= 8 ? 2 : 1));
  }

  private static Poller[] start() {
    synchronized (LOCK) {
      if (pollers != null) {
        return pollers;
      }
      int n = count();
      Poller[] made = new Poller[n];
      for (int i = 0; i < n; i++) {
        long h = new SelectManagerJni().createNative();
        if (h == 0) {
          made = new Poller[0];
          break;
        }
        made[i] = new Poller(h);
        // initNative belongs on the selecting thread; nothing registers before it ran.
        Thread t = new Thread(made[i], "halverin-poller-" + i);
        t.setDaemon(true);
        t.start();
        boolean interrupted = false;
        while (true) {
          try {
            made[i].initialised.await();
            break;
          } catch (InterruptedException e) {
            interrupted = true;
          }
        }
        if (interrupted) {
          Thread.currentThread().interrupt();
        }
      }
      pollers = made;
      return made;
    }
  }

  @Override
  public void run() {
    manager.initNative(handle);
    initialised.countDown();
    long[] entries = new long[1024];
    while (true) {
      int n = manager.selectNative(handle, -1, entries);
      if (n < 0) {
        // An interrupted wait; back off a little should it persist.
        LockSupport.parkNanos(1_000_000L);
        continue;
      }
      for (int i = 0; i < n; i++) {
        Waitable w = targets.get((int) entries[i]);
        if (w != null) {
          w.wake();
        }
      }
    }
  }

  /**
   * Registers the descriptor for {@code direction} (first call) or changes its registration;
   * 1 when it is ready that way already, 0 when it waits, -1 when registered but the peer hung
   * up, -2 when the registration failed.
   */
  int watch(Waitable w, boolean first, int direction) {
    if (first) {
      targets.put(w.fd, w);
    }
    try {
      return manager.waitNative(handle, w.fd, first, direction);
    } catch (Exception e) {
      // The native raises IOException when epoll refuses the registration.
      return -2;
    }
  }

  /** Drops the registration of a descriptor that is still open (before its close). */
  void forget(Waitable w, boolean stillOpen) {
    if (targets.remove(w.fd, w) && stillOpen) {
      manager.removeNative(handle, w.fd);
    }
  }
}
