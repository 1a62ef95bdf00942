// SPDX-License-Identifier: Apache-2.0
package com.quendo.profile;

import com.quendo.jni.NativeLoader;

/**
 * Per-class summary of the live heap through the JVM's reachable-object walk.
 * The largest 256 classes by total bytes come first.
 */
public final class ProHeapDump {
  static {
    NativeLoader.loadOs();
  }

  private static final ProHeapDump INSTANCE = new ProHeapDump();

  private ProHeapDump() {}

  /**
   * The classes of the live heap, largest total first, or null when the JVM
   * refuses object tagging. Dumps may run on several threads at once: each
   * walks in a JVMTI environment of its own and keeps its state to itself.
   */
  public static HeapEntry[] dump() {
    return (HeapEntry[]) INSTANCE.nativeHeapDump();
  }

  /**
   * As {@link #dump()}, within a limit on the native memory the walk takes
   * (the JVM's object tags and its stack of objects to visit). The memory the
   * walk takes beside its tags is estimated first, in one pass over the heap
   * that takes none, and the dump is refused before the walk starts when the
   * estimate exceeds {@code maxNativeBytes}. How many objects wait tagged at
   * once depends on the order of the walk, so the walk stops, and the dump is
   * refused, as soon as its tags would pass the rest of the limit. The limit
   * holds for this dump alone: dumps that run at once each take up to theirs.
   *
   * @return the classes of the live heap as {@link #dump()} gives them, or null
   *     when the JVM refuses object tagging
   * @throws HeapDumpTooLargeException when the dump would pass the limit; its
   *     estimate is what the dump was found to need at least
   * @throws IllegalArgumentException for a negative limit
   */
  public static HeapEntry[] dump(long maxNativeBytes) {
    if (maxNativeBytes < 0) {
      throw new IllegalArgumentException("negative limit " + maxNativeBytes);
    }
    long[] estimate = {-1};
    Object result = INSTANCE.nativeHeapDumpWithin(maxNativeBytes, estimate);
    if (result == null && estimate[0] > maxNativeBytes) {
      throw new HeapDumpTooLargeException(estimate[0], maxNativeBytes);
    }
    return (HeapEntry[]) result;
  }

  private native Object nativeHeapDump();

  /** The dump, or null; estimate[0] receives the estimated native bytes (-1 when not estimated). */
  private native Object nativeHeapDumpWithin(long maxNativeBytes, long[] estimate);
}
