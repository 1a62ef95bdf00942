// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

/** A loop as its connections see it; every call comes from the loop's thread. */
interface LoopHost {
  LoopContext context();

  /** The loop's select manager. */
  long manager();

  /** The time of the loop's current turn. */
  long now();

  /** Input of the connection being served; a partial request is copied out when it parks. */
  byte[] input();

  /** The answers gathered for the connection being served. */
  Gathered gathered();

  /** The connection {@code c} was closed: the loop no longer finds it by its descriptor. */
  void forget(int fd, Object c);

  /** A connection left for a worker thread (+1) or came back from one (-1). */
  void away(int delta);

  /**
   * Hands an established connection, with nothing buffered, to the loop whose turn it is; false
   * when that is this loop, or the connection cannot leave its manager: it stays here.
   */
  boolean deal(RecordPool.Record rec, boolean secure, int fd, Object c);

  /** Runs {@code task} after the connections reported in this turn, before the loop waits again. */
  void later(Runnable task);
}
