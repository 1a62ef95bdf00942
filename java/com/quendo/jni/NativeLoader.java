package com.quendo.jni;

/**
 * Loads the native libraries once per JVM. The OS-services library is "halverin";
 * the TLS library is "halverinssl_npn" unless the system property
 * quendo.ssl.library names another (for example "halverinssl", without negotiation).
 */
public final class NativeLoader {
  private static boolean osLoaded;
  private static String sslLoaded;

  private NativeLoader() {}

  public static synchronized void loadOs() {
    if (!osLoaded) {
      System.loadLibrary("halverin");
      osLoaded = true;
    }
  }

  public static synchronized String loadSsl() {
    if (sslLoaded == null) {
      String name = System.getProperty("quendo.ssl.library", "halverinssl_npn");
      System.loadLibrary(name);
      sslLoaded = name;
    }
    return sslLoaded;
  }
}
