// SPDX-License-Identifier: Apache-2.0
package com.quendo.loader;

import com.quendo.jni.NativeLoader;

/**
 * A class loaded by the server's class loader, which can replace its bytecode
 * in place (hot reload) when the JVM grants class redefinition.
 */
public class ClassEntry {
  static {
    NativeLoader.loadOs();
  }

  private final Class<?> loadedClass;

  public ClassEntry(Class<?> loadedClass) {
    this.loadedClass = loadedClass;
  }

  public Class<?> getLoadedClass() {
    return loadedClass;
  }

  /** Whether the JVM lets this process redefine classes. */
  public boolean canReload() {
    return canReloadNative();
  }

  /**
   * Redefines the class from the complete class file in buf[offset, offset + length).
   * Returns 0 on success, otherwise the JVM's JVMTI error number (for example 60
   * for an invalid class format, 99 when redefinition is not granted).
   */
  public int reload(byte[] buf, int offset, int length) {
    return reloadNative(loadedClass, buf, offset, length);
  }

  native boolean canReloadNative();

  native int reloadNative(Class<?> cl, byte[] buf, int offset, int length);
}
