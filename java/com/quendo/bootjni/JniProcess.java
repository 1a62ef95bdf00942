// SPDX-License-Identifier: Apache-2.0
package com.quendo.bootjni;

import com.quendo.jni.NativeLoader;
import java.nio.charset.StandardCharsets;

/** Ownership of the files a server prepares before it gives up root. */
public final class JniProcess {
  static {
    NativeLoader.loadOs();
  }

  private JniProcess() {}

  /** Gives {@code path} the owner and primary group of {@code user}. */
  public static boolean chown(String path, String user, String group) {
    byte[] name = path.getBytes(StandardCharsets.UTF_8);
    return nativeChown(name, name.length, user, group);
  }

  /**
   * The path is the first {@code length} bytes of {@code name}. True when the
   * file exists and has the user's ids afterwards (or no user was named).
   */
  public static native boolean nativeChown(byte[] name, int length, String user, String group);
}
