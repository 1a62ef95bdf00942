package com.quendo.sql;

import java.util.concurrent.CountDownLatch;

/**
 * A statement whose {@link #execute} blocks until released, so that a thread
 * stays inside execute(String) with its SQL text as the first parameter while
 * the profiler samples it.
 */
public class UserStatement {
  private final CountDownLatch release;

  public UserStatement(CountDownLatch release) {
    this.release = release;
  }

  public boolean execute(String sql) {
    boolean done = false;
    while (!done) {
      try {
        release.await();
        done = true;
      } catch (InterruptedException e) {
        // keep waiting: only the release ends the statement
      }
    }
    return sql != null;
  }
}
