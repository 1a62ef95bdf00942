// SPDX-License-Identifier: Apache-2.0
package com.quendo.natives;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Loads the native libraries once per JVM. The OS-services library is "halverin";
 * the TLS library is "halverinssl_npn" unless the system property
 * quendo.ssl.library names another (for example "halverinssl", without negotiation).
 *
 * <p>Each library is looked for first on java.library.path. A copy found there is the one
 * used: if it does not load, that is the error, and the copies inside the jar are not tried
 * in its place. When java.library.path has none, the copy that the release jar carries for
 * this OS and CPU (META-INF/native/linux-x86_64/ and so on) is written to a private directory
 * and loaded from there, once its SHA-256 matches the one recorded when the jar was built.
 * -Dquendo.native.jarCopies=false switches the jar's copies off. A library that cannot be
 * loaded raises one UnsatisfiedLinkError that lists every attempt, where it was made, and why
 * it failed, and ends with what to do about the last failure.
 */
public final class Libraries {
  /** System property naming the TLS library. */
  public static final String SSL_LIBRARY_PROPERTY = "quendo.ssl.library";
  /** System property that, set to false, keeps the loader away from the jar's own copies. */
  public static final String JAR_COPIES_PROPERTY = "quendo.native.jarCopies";

  private static boolean osLoaded;
  private static String sslLoaded;
  private static final List<String> ORIGINS = new ArrayList<>();

  private Libraries() {}

  public static synchronized void loadOs() {
    if (!osLoaded) {
      load("halverin");
      osLoaded = true;
    }
  }

  public static synchronized String loadSsl() {
    if (sslLoaded == null) {
      String name = System.getProperty(SSL_LIBRARY_PROPERTY, "halverinssl_npn");
      load(name);
      sslLoaded = name;
    }
    return sslLoaded;
  }

  /** Where each library loaded by this class came from, one line per library, in load order. */
  public static synchronized List<String> loadedFrom() {
    return List.copyOf(ORIGINS);
  }

  private static void load(String name) {
    String file = System.mapLibraryName(name);
    Attempts attempts = new Attempts();
    if (loadFromLibraryPath(name, file, attempts)) {
      return;
    }
    if (attempts.isEmpty()) {
      attempts.add("java.library.path [" + System.getProperty("java.library.path", "") + "]: no " + file
          + " in any of its directories");
      if ("false".equalsIgnoreCase(System.getProperty(JAR_COPIES_PROPERTY, "true").trim())) {
        attempts.add("the jar's own copy: switched off by -D" + JAR_COPIES_PROPERTY + "=false",
            "put " + file + " in a directory named by -Djava.library.path (on Debian, install the libhalverin-jni"
                + " package), or drop -D" + JAR_COPIES_PROPERTY + "=false so that the jar's own copy is used");
      } else {
        String origin = NativeCopies.load(file, attempts);
        if (origin != null) {
          ORIGINS.add(name + ": " + origin);
          return;
        }
      }
    }
    throw new UnsatisfiedLinkError(attempts.message("cannot load the native library " + file + " for "
        + LoadDiagnosis.platform()));
  }

  /**
   * True when the library was found on java.library.path and loaded. A copy that is found but
   * fails to load leaves its reason in attempts; the search stops there.
   */
  private static boolean loadFromLibraryPath(String name, String file, Attempts attempts) {
    for (String dir : System.getProperty("java.library.path", "").split(File.pathSeparator)) {
      if (dir.isEmpty()) {
        continue;
      }
      Path candidate = Path.of(dir, file).toAbsolutePath();
      if (!Files.exists(candidate)) {
        continue;
      }
      try {
        System.load(candidate.toString());
        ORIGINS.add(name + ": " + candidate + " (java.library.path)");
        return true;
      } catch (UnsatisfiedLinkError e) {
        byte[] header = LoadDiagnosis.header(candidate);
        String remedy = LoadDiagnosis.remedy(e.getMessage(), header);
        attempts.add("java.library.path: " + candidate + ": "
            + LoadDiagnosis.explain(e.getMessage(), header, candidate.getParent())
            + " (the copy on java.library.path is the one chosen, so the jar's own copy was not tried)",
            (remedy != null ? remedy + "; or " : "") + "replace " + candidate + " with a copy built for "
                + LoadDiagnosis.platform() + ", or take " + candidate.getParent()
                + " off java.library.path so that the jar's own copy is used");
        return false;
      }
    }
    return false;
  }

  /** The attempts made for one library, and what to do about the one that decided the outcome. */
  static final class Attempts {
    private final List<String> lines = new ArrayList<>();
    private String remedy;

    void add(String line) {
      lines.add(line);
    }

    /** An attempt whose failure has a known remedy; the last remedy given is the one reported. */
    void add(String line, String remedy) {
      lines.add(line);
      this.remedy = remedy;
    }

    void remedy(String remedy) {
      this.remedy = remedy;
    }

    boolean isEmpty() {
      return lines.isEmpty();
    }

    String message(String headline) {
      StringBuilder msg = new StringBuilder(headline).append("; tried:");
      for (int i = 0; i < lines.size(); i++) {
        msg.append("\n  ").append(i + 1).append(". ").append(lines.get(i));
      }
      if (remedy != null) {
        msg.append("\nTo fix it: ").append(remedy).append('.');
      }
      return msg.toString();
    }
  }
}
