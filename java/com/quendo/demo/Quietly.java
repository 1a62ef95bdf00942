// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import java.io.Closeable;
import java.io.IOException;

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
}
