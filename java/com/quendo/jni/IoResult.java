// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import java.lang.annotation.Native;

/**
 * The result codes of the socket transfers, the one table of them: a transfer returns a count of
 * bytes (0 or more) or one of these. The natives are compiled against this table, so a code
 * changed here fails their build instead of drifting apart.
 *
 * <p>The waiting transfers ({@code JniSocketImpl.readNative}, {@code writeNative} and the others)
 * return {@link #FAIL}, {@link #INTERRUPTED}, {@link #RESET} and {@link #TIMEOUT}. The transfers
 * that never wait ({@code readNow}, {@code writeNow}, plain and TLS) return {@link #FAIL}, {@link
 * #RESET} and the three codes after them.
 */
public final class IoResult {
  /** A transfer failed, the stream ended, or the record holds no socket. */
  @Native public static final int FAIL = -1;
  /** A TLS transfer was interrupted by a signal. */
  @Native public static final int INTERRUPTED = -2;
  /** The peer reset the connection or the pipe broke. */
  @Native public static final int RESET = -3;
  /** The wait ran out of time, or a non-blocking call would have blocked. */
  @Native public static final int TIMEOUT = -4;
  /** Nothing can move until the descriptor becomes readable. */
  @Native public static final int WANT_READ = -5;
  /** Nothing can move until the descriptor becomes writable. */
  @Native public static final int WANT_WRITE = -6;
  /** The peer closed its sending side: end of stream. */
  @Native public static final int EOF = -7;

  private IoResult() {}
}
