// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

/**
 * An epoll select manager that parks idle connections by descriptor. Each
 * entry returned by {@link #selectNative} holds the descriptor in bits 0-31,
 * bit 32 for a hang-up and bit 33 for readable input.
 *
 * <p>Expected order: {@code createNative}, {@code initNative} on the selecting
 * thread, adds and removes from any thread while it selects, {@code closeNative},
 * and {@code freeNative} once nothing uses the handle any more.
 */
public class SelectManagerJni {
  static {
    NativeLoader.loadOs();
  }

  public static final long HANGUP = 1L << 32;
  public static final long READABLE = 1L << 33;

  public SelectManagerJni() {}

  public native long createNative();

  public native void initNative(long manager);

  /**
   * 1 input already waiting, 0 none yet, -1 failure or peer gone. A registration that the poller
   * refuses also raises an IOException naming the descriptor and the error number.
   */
  public native int addNative(long manager, int fd, boolean isFirst);

  /** Directions of {@link #waitNative} and {@link #armNative}. */
  public static final int WAIT_READ = 0;

  public static final int WAIT_WRITE = 1;

  /** The poller refused the registration ({@link #waitNative}, {@link #armNative}). */
  public static final int REFUSED = -2;

  /**
   * Parks {@code fd} until it can be read ({@link #WAIT_READ}, as {@link #addNative} does) or
   * until it takes more output ({@link #WAIT_WRITE}); hang-ups are reported either way, and a
   * descriptor waiting to write is reported with or without {@link #READABLE}. With {@code isFirst}
   * the descriptor is registered, otherwise its registration is changed to the direction, so a
   * descriptor that waited to write goes back to waiting for input through this call (a later
   * {@link #addNative} with {@code isFirst} false keeps the registration as it is). Returns 1 when
   * the descriptor is ready that way already, 0 when it waits, -1 for a manager not usable or a
   * bad argument (or, waiting for input, when the peer is gone), {@link #REFUSED} when the poller
   * refused the registration. Raises nothing.
   */
  public native int waitNative(long manager, int fd, boolean isFirst, int direction);

  /**
   * Registers or changes the registration as {@link #waitNative} does, without its check for
   * readiness that came before, for a caller that learns of every state from the selects: the
   * kernel looks at the descriptor as it is registered or its registration changes, and a
   * descriptor that is ready that way already is reported by the next select. Returns 0 when
   * registered, -1 for a manager not usable or a bad argument, {@link #REFUSED} when the poller
   * refused the registration. Raises nothing.
   */
  public native int armNative(long manager, int fd, boolean isFirst, int direction);

  /** The descriptor, -1, or a negated error number. */
  public native int removeNative(long manager, int fd);

  /** Number of entries stored, 0 on timeout, -1 on failure. */
  public native int selectNative(long manager, long timeoutMs, long[] fds);

  public native void closeNative(long manager);

  public native void freeNative(long manager);
}
