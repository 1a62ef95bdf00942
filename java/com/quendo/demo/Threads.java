// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import java.io.IOException;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;
import java.util.function.ToIntFunction;

/** Daemon threads named after their role, so a stack dump tells them apart. */
final class Threads {
  private Threads() {}

  static ThreadFactory daemons(String prefix) {
    AtomicInteger n = new AtomicInteger();
    return r -> {
      Thread t = new Thread(r, prefix + "-" + n.incrementAndGet());
      t.setDaemon(true);
      return t;
    };
  }

  /**
   * Starts each loop on a daemon thread of its own, where {@code open} sets the loop up (0, or a
   * negative failure code) and, once that succeeded, {@code run} runs it. Returns once every loop
   * has opened: 0, or the first failure code, after which the caller stops the loops that run.
   */
  static <L> int startLoops(String prefix, L[] loops, List<Thread> threads, ToIntFunction<L> open, Consumer<L> run)
      throws IOException {
    CountDownLatch ready = new CountDownLatch(loops.length);
    AtomicInteger failure = new AtomicInteger();
    ThreadFactory factory = daemons(prefix);
    for (L loop : loops) {
      Thread t = factory.newThread(() -> {
        int rc = open.applyAsInt(loop);
        if (rc < 0) {
          failure.compareAndSet(0, rc);
        }
        ready.countDown();
        if (rc == 0) {
          run.accept(loop);
        }
      });
      t.start();
      threads.add(t);
    }
    awaitStarted(ready);
    return failure.get();
  }

  /** Waits until every started thread counted {@code ready} down; an interrupt fails the start. */
  private static void awaitStarted(CountDownLatch ready) throws IOException {
    try {
      ready.await();
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      throw new IOException("interrupted while starting");
    }
  }
}
