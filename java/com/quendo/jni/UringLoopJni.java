// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

/**
 * One io_uring ring of a loop thread, for plain connections: a multishot accept on each listener,
 * a multishot receive per connection into the ring's provided buffers, and sends queued during a
 * turn and submitted with the next wait, so one entry into the kernel serves a whole turn.
 *
 * <p>The ring owns its connections' descriptors; a connection is named by its slot, which is
 * reused only once the kernel has finished every operation of the connection before, so no late
 * completion is ever taken for a newer connection. Everything but {@link #wakeNative} belongs to
 * the thread that created the ring (the ring is made for a single submitter).
 *
 * <p>{@link #waitNative} reports a turn's completions as entries of a {@code long[]}: the kind in
 * bits 56-63, the slot in bits 32-55 and a signed 32-bit value in bits 0-31. Received bytes are
 * copied, one entry after the other, into the {@code byte[]} the caller passes, so the value of a
 * {@link #RECEIVED} entry is the count of bytes that follow the previous entry's.
 */
public final class UringLoopJni {
  static {
    NativeLoader.loadOs();
  }

  /** A connection was accepted into the slot; the value is the listener's tag. */
  public static final int ACCEPTED = 1;

  /** Bytes arrived (value &gt; 0), the input ended (0) or the receive failed (negated errno). */
  public static final int RECEIVED = 2;

  /** All output queued for the slot is out (0), or a send failed (negated errno). */
  public static final int SENT = 3;

  /** The multishot accept of the tagged listener (in the slot bits) stopped with a negated errno. */
  public static final int ACCEPT_STOPPED = 4;

  /** The ring cannot be made: built without it (this value), or a negated errno of the kernel. */
  public static final int UNAVAILABLE = -38;

  private UringLoopJni() {}

  /** 0 when a ring can be made here, otherwise why not: {@link #UNAVAILABLE} or a negated errno. */
  public static native int probeNative();

  /**
   * A ring on the calling thread with {@code entries} submission entries and {@code buffers}
   * provided receive buffers of {@code bufferSize} bytes; 0 when it cannot be made ({@link
   * #probeNative} says why).
   */
  public static native long createNative(int entries, int buffers, int bufferSize);

  /** Starts the multishot accept on {@code listenFd}; 0, or a negated errno. */
  public static native int listenNative(long ring, int listenFd, int tag);

  /**
   * Queues {@code len} bytes behind the slot's output. Returns the bytes the slot holds unsent, or
   * a negated errno (-9 for a slot not open).
   */
  public static native long sendNative(long ring, int slot, byte[] buf, int off, int len);

  /**
   * Queues the head {@code head[off, off+len)} and then {@code count} bytes of the open file {@code
   * fileFd} from {@code offset} behind the slot's output, sent with sendfile as the socket takes
   * them; with nothing queued before them they go at once. The ring closes the file when the range
   * is out or the connection closes, also when this call fails. Returns 1 when all is out already
   * (no {@link #SENT} entry follows), 0 when the ring goes on with it, or a negated errno.
   */
  public static native int sendFileNative(long ring, int slot, byte[] head, int off, int len, int fileFd,
      long offset, long count);

  /** Stops (false) or restarts (true) the slot's receive; 0, or a negated errno. */
  public static native int receiveNative(long ring, int slot, boolean on);

  /** Ends the slot's output stream (a FIN) while its input is still read; 0, or a negated errno. */
  public static native int closeWriteNative(long ring, int slot);

  /** Closes the slot's connection; no entry of the slot is reported afterwards. */
  public static native void closeNative(long ring, int slot);

  /**
   * Submits what the turn queued and waits up to {@code timeoutMs} (0: not at all) for
   * completions, then stores them in {@code events} and their bytes in {@code data}. Returns the
   * count of entries, or -1 for a ring not usable.
   */
  public static native int waitNative(long ring, int timeoutMs, long[] events, byte[] data);

  /** Ends a wait in progress from any thread. */
  public static native void wakeNative(long ring);

  /** Open connections the ring holds, those closed but with operations still in the kernel too. */
  public static native int slotsNative(long ring);

  /** Closes every connection and the ring itself, once its thread is done with it. */
  public static native void freeNative(long ring);

  public static int kind(long event) {
    return (int) (event >>> 56);
  }

  public static int slot(long event) {
    return (int) ((event >>> 32) & 0xffffff);
  }

  public static int value(long event) {
    return (int) event;
  }
}
