// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import com.quendo.natives.Libraries;
import java.util.List;

/**
 * Loads the native libraries once per JVM, under the name the server's classes know; {@link
 * Libraries} does the work and describes where the libraries are looked for. The loading lives in
 * a package of its own so that every package declaring natives can depend on it while depending
 * on no other such package.
 */
public final class NativeLoader {
  /** System property naming the TLS library. */
  public static final String SSL_LIBRARY_PROPERTY = Libraries.SSL_LIBRARY_PROPERTY;
  /** System property that, set to false, keeps the loader away from the jar's own copies. */
  public static final String JAR_COPIES_PROPERTY = Libraries.JAR_COPIES_PROPERTY;

  private NativeLoader() {}

  public static void loadOs() {
    Libraries.loadOs();
  }

  /** Loads the TLS library and returns its name. */
  public static String loadSsl() {
    return Libraries.loadSsl();
  }

  /** Where each library loaded came from, one line per library, in load order. */
  public static List<String> loadedFrom() {
    return Libraries.loadedFrom();
  }
}
