// SPDX-License-Identifier: Apache-2.0
import com.quendo.jni.NativeLoader;

/**
 * Loads one library the way the classes do: "os" (libhalverin) or "ssl" (the TLS library).
 * Prints "loaded" and where it came from, or the loader's error message with exit status 2.
 */
public class LoadProbe {
  public static void main(String[] args) {
    try {
      if (args[0].equals("ssl")) {
        NativeLoader.loadSsl();
      } else {
        NativeLoader.loadOs();
      }
      System.out.println("loaded");
      NativeLoader.loadedFrom().forEach(System.out::println);
    } catch (UnsatisfiedLinkError e) {
      System.out.println("UnsatisfiedLinkError: " + e.getMessage());
      System.exit(2);
    }
  }
}
