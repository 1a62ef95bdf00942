package com.quendo.demo;

import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.ReentrantLock;

/**
 * The request threads of the native transport. A selecting thread hands over all the connections
 * one select found ready in one batch: one lock round and only as many wake-ups as there are
 * idle threads to take them, where an executor takes a lock and signals once per task.
 */
final class RequestThreads {
  private final ReentrantLock lock = new ReentrantLock();
  private final Condition work = lock.newCondition();
  private final ArrayDeque<Runnable> queue = new ArrayDeque<>();
  private final List<Thread> threads = new ArrayList<>();
  private int idle;
  private volatile int waiting;
  private volatile boolean stopped;

  RequestThreads(int count) {
    java.util.concurrent.ThreadFactory factory = Threads.daemons("request");
    for (int i = 0; i < count; i++) {
      Thread t = factory.newThread(this::serve);
      threads.add(t);
      t.start();
    }
  }

  /** Runs every task of the batch on some request thread; false when stopped (nothing is taken). */
  boolean submitAll(List<? extends Runnable> batch) {
    if (batch.isEmpty()) {
      return true;
    }
    lock.lock();
    try {
      if (stopped) {
        return false;
      }
      queue.addAll(batch);
      waiting = queue.size();
      for (int i = Math.min(idle, batch.size()); i > 0; i--) {
        work.signal();
      }
      return true;
    } finally {
      lock.unlock();
    }
  }

  boolean submit(Runnable task) {
    return submitAll(List.of(task));
  }

  /** Whether tasks wait for a thread. */
  boolean backlog() {
    return waiting > 0;
  }

  private void serve() {
    while (true) {
      Runnable task;
      lock.lock();
      try {
        while (queue.isEmpty() && !stopped) {
          idle++;
          try {
            work.await();
          } catch (InterruptedException e) {
            stopped = true;
          } finally {
            idle--;
          }
        }
        if (stopped) {
          return;
        }
        task = queue.poll();
        waiting = queue.size();
      } finally {
        lock.unlock();
      }
      try {
        task.run();
      } catch (RuntimeException e) {
        // one connection's failure is its own; the thread goes on
      }
    }
  }

  /** Stops the threads after their current task; queued tasks are dropped and returned. */
  List<Runnable> stop(long waitMs) {
    List<Runnable> dropped;
    lock.lock();
    try {
      stopped = true;
      dropped = new ArrayList<>(queue);
      queue.clear();
      waiting = 0;
      work.signalAll();
    } finally {
      lock.unlock();
    }
    long end = System.currentTimeMillis() + waitMs;
    for (Thread t : threads) {
      try {
        t.join(Math.max(1, end - System.currentTimeMillis()));
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
        break;
      }
    }
    return dropped;
  }
}
