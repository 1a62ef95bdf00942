// SPDX-License-Identifier: Apache-2.0
package com.quendo.vt;

/**
 * What the poller knows of a descriptor that threads wait on: its number, and the two ways it is
 * woken (the descriptor became ready, or a timed wait's deadline came near).
 */
interface Watched {
  int fd();

  /** The descriptor is ready: every thread parked on it runs again. */
  void wake();

  /** The peer ended its side (or the connection hung up): reported before that {@link #wake}. */
  void hungUp();

  /** The time is {@code now} (System.nanoTime): parks whose deadline has come run again. */
  void expire(long now);
}
