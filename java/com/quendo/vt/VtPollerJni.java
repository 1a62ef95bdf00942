// SPDX-License-Identifier: Apache-2.0
package com.quendo.vt;

import com.quendo.jni.NativeLoader;

/**
 * Edge-triggered readiness pollers as plain descriptors. Entries of {@link #harvest} hold the
 * descriptor in bits 0-31, bit 32 for a hang-up and bit 33 for input (or an error) waiting.
 * Failures come back as a negative errno; none of these natives raises.
 */
final class VtPollerJni {
  static {
    NativeLoader.loadOs();
  }

  static final long HANGUP = 1L << 32;
  static final long READABLE = 1L << 33;

  private VtPollerJni() {}

  /** A new poller, or -1 where the system has none. */
  static native int create();

  /** Registers a connection once, for input and output, edge-triggered: 0 or -errno. */
  static native int watch(int poller, int fd);

  /** Registers another poller's descriptor, reported while it has ready entries: 0 or -errno. */
  static native int watchPoller(int poller, int fd);

  /** Drops a registration: 0 or -errno. */
  static native int forget(int poller, int fd);

  /** Ready entries within {@code ms} (0: none waits, negative: no limit): the count or -errno. */
  static native int harvest(int poller, long[] ready, int ms);

  static native void close(int poller);
}
