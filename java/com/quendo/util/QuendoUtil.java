// SPDX-License-Identifier: Apache-2.0
package com.quendo.util;

import com.quendo.jni.NativeLoader;
import java.io.IOException;

/** Identity of the running server. */
public final class QuendoUtil {
  static {
    NativeLoader.loadOs();
  }

  private QuendoUtil() {}

  /**
   * Switches the running server to {@code user} (and its group to {@code group}
   * when given). Returns the user's id when the server runs as that user
   * afterwards, -1 when the user is unknown or missing; where the process cannot
   * change its user, an IOException explains why.
   */
  public static native int setUserNative(String user, String group) throws IOException;
}
