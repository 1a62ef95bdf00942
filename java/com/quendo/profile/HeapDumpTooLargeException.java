// SPDX-License-Identifier: Apache-2.0
package com.quendo.profile;

/**
 * A heap dump refused before it started: the native memory it was estimated
 * to need exceeds the limit its caller gave.
 */
public final class HeapDumpTooLargeException extends RuntimeException {
  private static final long serialVersionUID = 1L;

  private final long estimatedBytes;
  private final long limitBytes;

  public HeapDumpTooLargeException(long estimatedBytes, long limitBytes) {
    super("heap dump would take about " + estimatedBytes + " bytes of native memory, more than the limit of "
        + limitBytes);
    this.estimatedBytes = estimatedBytes;
    this.limitBytes = limitBytes;
  }

  public long getEstimatedBytes() {
    return estimatedBytes;
  }

  public long getLimitBytes() {
    return limitBytes;
  }
}
