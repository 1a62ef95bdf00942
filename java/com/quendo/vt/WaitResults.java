// SPDX-License-Identifier: Apache-2.0
package com.quendo.vt;

import com.quendo.jni.JniSocketImpl;

/**
 * The results of a parking call's waits, in one place: those a caller sees (the transfers' codes
 * of the natives, and the close this package adds) and the one that only says "try again".
 */
final class WaitResults {
  /** Try the call again: the descriptor may be ready. */
  static final int RETRY = 0;

  static final int FAIL = JniSocketImpl.RESULT_FAIL;
  static final int TIMEOUT = JniSocketImpl.RESULT_TIMEOUT;
  static final int INTERRUPTED = JniSocketImpl.RESULT_INTERRUPTED;

  /** The descriptor was closed, by any thread, before or during the wait. */
  static final int CLOSED = -8;

  private WaitResults() {}
}
