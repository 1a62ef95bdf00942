// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import java.io.Closeable;
import java.io.IOException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;

/** The demo's waits and closes whose failure changes nothing for the caller. */
final class Quietly {
  private Quietly() {}

  /** Sleeps about {@code ms}; an interrupt ends the wait early and stays set for the caller. */
  static void pause(int ms) {
    try {
      Thread.sleep(ms);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  /** Closes {@code c} when there is one; a failed close leaves nothing to release. */
  static void close(Closeable c) {
    if (c == null) {
      return;
    }
    try {
      c.close();
    } catch (IOException ignored) {
      // already closed, or the peer is gone
    }
  }

  /** Waits up to {@code ms} for each thread to end; whether all have. An interrupt stays set. */
  static boolean join(Iterable<Thread> threads, long ms) {
    boolean all = true;
    for (Thread t : threads) {
      try {
        t.join(ms);
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
      all &= !t.isAlive();
    }
    return all;
  }

  /** Shuts the pool down and waits up to {@code ms} for its tasks; whether it has ended. */
  static boolean shutdown(ExecutorService pool, long ms) {
    pool.shutdown();
    try {
      return pool.awaitTermination(ms, TimeUnit.MILLISECONDS);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      return pool.isTerminated();
    }
  }

  /** Waits up to {@code ms}, in short pauses, until {@code done}; whether it came. */
  static boolean await(BooleanSupplier done, long ms) {
    long deadline = System.currentTimeMillis() + ms;
    while (!done.getAsBoolean()) {
      if (System.currentTimeMillis() >= deadline || Thread.currentThread().isInterrupted()) {
        return false;
      }
      pause(10);
    }
    return true;
  }
}
