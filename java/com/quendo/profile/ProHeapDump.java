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
   * refuses object tagging. Dumps are serialised: the native walk keeps the
   * class count of the dump in progress process-wide.
   */
  public static HeapEntry[] dump() {
    synchronized (ProHeapDump.class) {
      return (HeapEntry[]) INSTANCE.nativeHeapDump();
    }
  }

  private native Object nativeHeapDump();
}
