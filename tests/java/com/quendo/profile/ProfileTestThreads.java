// SPDX-License-Identifier: Apache-2.0
package com.quendo.profile;

import static org.junit.jupiter.api.Assertions.fail;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.stream.Collectors;

/**
 * Threads held blocked in known methods while the profiler samples them;
 * closing releases and joins them.
 */
final class ProfileTestThreads implements AutoCloseable {
  private static final long WAIT_MS = 10_000;

  final CountDownLatch release = new CountDownLatch(1);
  private final List<Thread> threads = new ArrayList<>();

  /** Starts {@code body} on a new thread and waits until it blocks inside {@code method}. */
  Thread start(String name, Runnable body, String method) {
    Thread t = new Thread(body, name);
    t.setDaemon(true);
    threads.add(t);
    t.start();
    long deadline = System.currentTimeMillis() + WAIT_MS;
    while (!blockedIn(t, method)) {
      if (System.currentTimeMillis() > deadline) fail(name + " never blocked in " + method);
      try {
        Thread.sleep(5);
      } catch (InterruptedException e) {
        fail(e);
      }
    }
    return t;
  }

  /** Blocks on the release latch. */
  void await() {
    boolean done = false;
    while (!done) {
      try {
        release.await();
        done = true;
      } catch (InterruptedException e) {
        // only the release ends the wait
      }
    }
  }

  private static boolean blockedIn(Thread t, String method) {
    Thread.State s = t.getState();
    if (s != Thread.State.WAITING && s != Thread.State.TIMED_WAITING) return false;
    return Arrays.stream(t.getStackTrace()).anyMatch(f -> f.getMethodName().equals(method));
  }

  /** Runs {@code body} below {@code depth} extra frames of {@link #nested}: each depth is its own stack. */
  static void nested(int depth, Runnable body) {
    if (depth <= 0) body.run();
    else nested(depth - 1, body);
  }

  /** The exported entries whose stack has a frame of the given class and method. */
  static List<ProProfileEntry> containing(ProProfileEntry[] entries, String className, String method) {
    return Arrays.stream(entries)
        .filter(e -> e.getStack().stream().anyMatch(f -> className.equals(f.getClassName())
            && method.equals(f.getMethodName())))
        .collect(Collectors.toList());
  }

  static ProProfileEntry.Frame frame(ProProfileEntry e, String className, String method) {
    return e.getStack().stream()
        .filter(f -> className.equals(f.getClassName()) && method.equals(f.getMethodName()))
        .findFirst()
        .orElseThrow();
  }

  @Override
  public void close() throws InterruptedException {
    release.countDown();
    for (Thread t : threads) t.join(WAIT_MS);
  }
}
