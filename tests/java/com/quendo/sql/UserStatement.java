// SPDX-License-Identifier: Apache-2.0
package com.quendo.sql;

import java.util.concurrent.CountDownLatch;

/**
 * A statement whose execute methods block until released, so that a thread
 * stays inside execute(String) with its SQL text as the first parameter while
 * the profiler samples it. The overloads carry other kinds of first parameter
 * under the same method name.
 */
public class UserStatement {
  private final CountDownLatch release;

  public UserStatement(CountDownLatch release) {
    this.release = release;
  }

  public boolean execute(String sql) {
    block();
    return sql != null;
  }

  public boolean execute(StringBuilder sql) {
    block();
    return sql != null;
  }

  public boolean execute(int timeout) {
    block();
    return timeout > 0;
  }

  private void block() {
    boolean done = false;
    while (!done) {
      try {
        release.await();
        done = true;
      } catch (InterruptedException e) {
        // keep waiting: only the release ends the statement
      }
    }
  }
}
