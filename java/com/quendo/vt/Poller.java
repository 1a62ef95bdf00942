// SPDX-License-Identifier: Apache-2.0
package com.quendo.vt;

import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.locks.LockSupport;
import java.util.concurrent.locks.ReentrantLock;

/**
 * The pollers behind every parking connection. Descriptors are spread over a few edge-triggered
 * pollers by their number and registered once; a poller's harvest wakes the threads parked on
 * the descriptors it reports.
 *
 * <p>Where the JDK has virtual threads, each poller is itself a virtual thread, one per carrier:
 * it takes what is ready without waiting, unparks those threads (onto the queue of the carrier
 * it runs on, so the woken thread usually runs there next) and yields behind them. Only when it
 * finds nothing does it sleep, by handing its descriptor to one platform master thread that waits
 * for any of the sleeping pollers to have work again. Under load the waits and wake-ups thus stay
 * on the carriers, with no hand-off between threads. Without virtual threads (JDK 17, or with
 * {@code -Dhalverin.vt.poller=thread}) each poller is a platform thread that waits in the kernel.
 *
 * <p>A timer thread wakes the untimed parks on a {@link Watched} descriptor whose deadline comes near. Where
 * the build has no poller (the portable variant) {@link #instance} gives null and waits fall back
 * to short sleeps.
 */
final class Poller {
  private static final VarHandle SLOTS = MethodHandles.arrayElementVarHandle(Watched[].class);
  private static final ReentrantLock START = new ReentrantLock();
  private static volatile Poller instance;
  private static volatile boolean started;
  private static final long TIMER_PERIOD_NS = 20_000_000L;
  private static final int BATCH = 256;
  // How long a carrier poller keeps yielding on its carrier before it takes a turn through the
  // shared queue.
  private static final long TURN_NS = 2_000_000L;
  // How long a carrier poller goes on yielding after its harvests came back empty, before it
  // sleeps at the master: on a busy carrier the next readiness is usually microseconds away, and
  // a few yields cost less than the trip through the master and back.
  private static final long SPIN_NS = Long.getLong("halverin.vt.spinNs", 20_000L);
  private static final int EEXIST = 17;

  private final int[] pollers;
  private final Thread[] pollerThreads;
  private final int master;
  private final ReentrantLock tableLock = new ReentrantLock();
  // Registered descriptors by number; written under tableLock, read without it.
  private volatile Watched[] table = new Watched[1024];

  private Poller(int[] pollers, int master) {
    this.pollers = pollers;
    this.pollerThreads = new Thread[pollers.length];
    this.master = master;
  }

  /** The pollers, started on first use; null when the system has none. */
  static Poller instance() {
    if (!started) {
      start();
    }
    return instance;
  }

  /** Whether the pollers run on the carriers (as virtual threads) rather than platform threads. */
  static boolean onCarriers() {
    return VirtualThreads.available() && !"thread".equals(System.getProperty("halverin.vt.poller"));
  }

  /**
   * How many pollers run: one per carrier on the carriers; otherwise one, or two on machines of
   * eight CPUs and more. {@code -Dhalverin.vt.pollers} overrides.
   */
  static int count() {
    int cpus = Runtime.getRuntime().availableProcessors();
    int n = onCarriers() ? Integer.getInteger("jdk.virtualThreadScheduler.parallelism", cpus) : (cpus >= 8 ? 2 : 1);
    return Math.max(1, Integer.getInteger("halverin.vt.pollers", n));
  }

  private static void start() {
    START.lock();
    try {
      if (started) {
        return;
      }
      // The first caller may be a virtual thread: the set-up runs on a platform thread, so that
      // every class a parked call needs is initialised there and no virtual thread ever waits
      // for another's class initialisation (which holds its carrier).
      CountDownLatch done = new CountDownLatch(1);
      Thread t = new Thread(() -> {
        try {
          Warmup.run();
          linkSlots();
          instance = create();
        } finally {
          done.countDown();
        }
      }, "halverin-poller-start");
      t.setDaemon(true);
      t.start();
      boolean interrupted = false;
      while (true) {
        try {
          done.await();
          break;
        } catch (InterruptedException e) {
          interrupted = true;
        }
      }
      if (interrupted) {
        Thread.currentThread().interrupt();
      }
      started = true;
    } finally {
      START.unlock();
    }
  }

  /**
   * Links the table's access call sites here, on a platform thread: the first run of such a site
   * (and of a method handle's invocation) calls from the VM into Java to make its invoker, which
   * on a virtual thread pins its carrier, for as long as another thread holds the JDK's interning
   * of method types. Each site below has the same types as the ones in use, so shares their link.
   */
  private static void linkSlots() {
    Watched[] t = new Watched[1];
    Watched w = (Watched) SLOTS.getAcquire(t, 0);
    SLOTS.setRelease(t, 0, w);
    SLOTS.compareAndSet(t, 0, w, null);
  }

  private static Poller create() {
    int n = count();
    boolean carriers = onCarriers();
    int[] fds = new int[n];
    int master = carriers ? VtPollerJni.create() : -1;
    if (carriers && master < 0) {
      return null;
    }
    for (int i = 0; i < n; i++) {
      fds[i] = VtPollerJni.create();
      if (fds[i] < 0) {
        for (int j = 0; j < i; j++) {
          VtPollerJni.close(fds[j]);
        }
        if (master >= 0) {
          VtPollerJni.close(master);
        }
        return null;
      }
    }
    Poller p = new Poller(fds, master);
    ThreadFactory threads = carriers ? VirtualThreads.factory("halverin-poller-") : r -> new Thread(r);
    for (int i = 0; i < n; i++) {
      int k = i;
      Thread t = threads.newThread(carriers ? () -> p.carrierLoop(k) : () -> p.threadLoop(k));
      if (!carriers) {
        t.setName("halverin-poller-" + i);
        t.setDaemon(true);
      }
      p.pollerThreads[i] = t;
    }
    for (Thread t : p.pollerThreads) {
      t.start();
    }
    if (carriers) {
      daemon(p::masterLoop, "halverin-poller-master");
    }
    daemon(p::timerLoop, "halverin-poller-timer");
    return p;
  }

  private static void daemon(Runnable r, String name) {
    Thread t = new Thread(r, name);
    t.setDaemon(true);
    t.start();
  }

  /**
   * A poller on the carriers: harvest without waiting, yield while there was work, and sleep once
   * the harvests have come back empty for {@link #SPIN_NS} of yields in a row.
   * A carrier runs the tasks of its own queue for as long as there are any, and a yield with
   * others queued stays in that queue, so a poller that always finds work would keep its carrier
   * from ever looking at the scheduler's shared queue, where the master's and the timer's wake-ups
   * wait: a poller woken there, and every connection behind it, would then wait for as long as
   * every carrier stays that busy. After {@link #TURN_NS} of yields in a row, the poller sleeps at the
   * master instead; its descriptor is ready, so the master wakes it at once, through that queue.
   * (A second yield in a row would also land there once the carrier's own queue is empty, and
   * costs less, but under load left pollers waiting in that queue for seconds.)
   */
  private void carrierLoop(int k) {
    long[] ready = new long[BATCH];
    int fd = pollers[k];
    int n = 1;
    long turn = System.nanoTime();
    long emptySince = 0;
    while (true) {
      long now = System.nanoTime();
      if (n > 0) {
        emptySince = 0;
      } else if (emptySince == 0) {
        emptySince = now;
      }
      if (now - turn >= TURN_NS || (n == 0 && now - emptySince >= SPIN_NS)) {
        emptySince = 0;
        // Level-triggered at the master: reported at once should something be ready already.
        // A registration still in place (after an early return from park) answers EEXIST.
        int r = VtPollerJni.watchPoller(master, fd);
        if (r == 0 || r == -EEXIST) {
          LockSupport.park(this);
        } else {
          LockSupport.parkNanos(this, 1_000_000L);
        }
        turn = System.nanoTime();
      } else {
        Thread.yield();
      }
      n = Math.max(0, VtPollerJni.harvest(fd, ready, 0));
      dispatch(ready, n);
    }
  }

  /** The platform thread that wakes a sleeping carrier poller once it has work. */
  private void masterLoop() {
    long[] ready = new long[pollers.length];
    while (true) {
      int n = VtPollerJni.harvest(master, ready, -1);
      if (n < 0) {
        LockSupport.parkNanos(1_000_000L);
        continue;
      }
      for (int i = 0; i < n; i++) {
        int fd = (int) ready[i];
        for (int k = 0; k < pollers.length; k++) {
          if (pollers[k] == fd) {
            VtPollerJni.forget(master, fd);
            LockSupport.unpark(pollerThreads[k]);
            break;
          }
        }
      }
    }
  }

  /** A poller on a platform thread: waits in the kernel for its descriptors. */
  private void threadLoop(int k) {
    long[] ready = new long[BATCH];
    while (true) {
      int n = VtPollerJni.harvest(pollers[k], ready, -1);
      if (n < 0) {
        LockSupport.parkNanos(1_000_000L);
        continue;
      }
      dispatch(ready, n);
    }
  }

  private void timerLoop() {
    while (true) {
      LockSupport.parkNanos(TIMER_PERIOD_NS);
      long now = System.nanoTime();
      Watched[] t = table;
      for (int i = 0; i < t.length; i++) {
        Watched w = (Watched) SLOTS.getAcquire(t, i);
        if (w != null) {
          w.expire(now);
        }
      }
    }
  }

  private void dispatch(long[] ready, int n) {
    Watched[] t = table;
    for (int i = 0; i < n; i++) {
      int fd = (int) ready[i];
      Watched w = fd >= 0 && fd < t.length ? (Watched) SLOTS.getAcquire(t, fd) : null;
      if (w == null && fd >= t.length) {
        t = table;
        w = fd < t.length ? (Watched) SLOTS.getAcquire(t, fd) : null;
      }
      if (w != null) {
        if ((ready[i] & VtPollerJni.HANGUP) != 0) {
          w.hungUp();
        }
        w.wake();
      }
    }
  }

  /** Registers a descriptor for good (until {@link #forget}); false when the kernel refused. */
  boolean register(Watched w) {
    tableLock.lock();
    try {
      Watched[] t = table;
      if (w.fd() >= t.length) {
        Watched[] grown = new Watched[Math.max(t.length * 2, w.fd() + 1)];
        System.arraycopy(t, 0, grown, 0, t.length);
        t = grown;
        table = grown;
      }
      SLOTS.setRelease(t, w.fd(), w);
    } finally {
      tableLock.unlock();
    }
    int r = VtPollerJni.watch(pollers[w.fd() % pollers.length], w.fd());
    if (r == 0 || r == -EEXIST) {
      return true;
    }
    forget(w, false);
    return false;
  }

  /** Drops the registration of a descriptor (with the kernel's when it is still {@code open}). */
  void forget(Watched w, boolean open) {
    tableLock.lock();
    try {
      Watched[] t = table;
      if (w.fd() < t.length) {
        SLOTS.compareAndSet(t, w.fd(), w, null);
      }
    } finally {
      tableLock.unlock();
    }
    if (open) {
      VtPollerJni.forget(pollers[w.fd() % pollers.length], w.fd());
    }
  }
}
