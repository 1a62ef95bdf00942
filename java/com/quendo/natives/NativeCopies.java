// SPDX-License-Identifier: Apache-2.0
package com.quendo.natives;

import java.io.IOException;
import java.io.InputStream;
import java.net.URL;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * The libraries a release jar carries under META-INF/native/OS-CPU/, beside the file SHA256SUMS
 * (sha256sum format) written when the jar was built. A copy is written into a fresh directory
 * that only this user may enter, opened, unlinked, checked through the open descriptor, and
 * loaded through /proc/self/fd/N: the bytes checked are those of the file the dynamic loader
 * maps, and nothing is left on disk, not even a directory made for the copy. Only Libraries
 * calls this, under its lock.
 */
final class NativeCopies {
  static final String ROOT = "/META-INF/native/";

  // The JVM remembers a loaded library by its path, and /proc/self/fd/N names a different
  // file once N is reused: holding the descriptors keeps each path unique for the JVM's life.
  private static final List<FileChannel> HELD = new ArrayList<>();
  // The place where the last copy loaded, tried first for the next library.
  private static int goodPlace;

  private NativeCopies() {}

  /** Loads the jar's copy of file; returns where it came from, or null with the reasons in attempts. */
  static String load(String file, Libraries.Attempts attempts) {
    String platform = LoadDiagnosis.platform();
    String dir = ROOT + platform + "/";
    URL url = Libraries.class.getResource(dir + file);
    String elsewhere = "put " + file + " where java.library.path finds it (on Debian, install the libhalverin-jni"
        + " package)";
    if (url == null) {
      attempts.add("the jar's own copy: " + jarLocation() + " has no " + dir.substring(1) + file
          + " (it carries libraries for: " + platforms() + ")",
          "use the halverin jar built for " + platform + ", or " + elsewhere);
      return null;
    }
    String rebuilt = "use the jar as the build made it (build it again, or fetch it again), or " + elsewhere;
    Map<String, String> sums;
    byte[] bytes;
    try {
      sums = readSums(dir + "SHA256SUMS");
      if (sums == null) {
        attempts.add("the jar's own copy: " + url + ": the jar has no " + dir.substring(1)
            + "SHA256SUMS to check it against, so it is not loaded: the jar was altered after it was built",
            rebuilt);
        return null;
      }
      try (InputStream in = url.openStream()) {
        bytes = in.readAllBytes();
      }
    } catch (IOException e) {
      attempts.add("the jar's own copy: " + url + ": cannot be read from the jar: " + e, rebuilt);
      return null;
    }
    String want = sums.get(file);
    String got = sha256(bytes);
    if (!got.equals(want)) {
      attempts.add("the jar's own copy: " + url + ": its SHA-256 is " + got + " but the jar recorded "
          + (want == null ? "none" : want) + " for it: the jar is damaged or was altered after it was built",
          rebuilt);
      return null;
    }
    String wrongCpu = LoadDiagnosis.elfMismatch(bytes);
    if (wrongCpu != null) {
      attempts.add("the jar's own copy: " + url + ": " + wrongCpu,
          "use the halverin jar built for " + platform + ", or " + elsewhere);
      return null;
    }
    List<Path> places = places();
    for (int i = 0; i < places.size(); i++) {
      int at = (goodPlace + i) % places.size();
      Path base = places.get(at);
      Failure failure = tryPlace(base, file, bytes, want);
      if (failure == null) {
        goodPlace = at;
        return url + " via a private directory in " + base + " (SHA-256 checked)";
      }
      attempts.add("the jar's own copy: " + url + " written to a private directory in " + base + ": "
          + failure.reason(), failure.remedy() != null ? failure.remedy() : PLACE_REMEDY);
      if (failure.inLibrary()) {
        return null;
      }
    }
    return null;
  }

  /** What to do when no place allowed a copy to be written and loaded. */
  private static final String PLACE_REMEDY = "set -Djava.io.tmpdir=DIR or XDG_CACHE_HOME=DIR to a directory of yours"
      + " on a file system that allows execution (not mounted noexec), or install the libraries where"
      + " java.library.path finds them (on Debian the libhalverin-jni package, elsewhere -Djava.library.path=DIR)";

  /**
   * Where copies may be written: the temporary directory, then the user's cache directory for
   * hosts whose temporary directory does not allow execution.
   */
  private static List<Path> places() {
    List<Path> places = new ArrayList<>();
    places.add(Path.of(System.getProperty("java.io.tmpdir", "/tmp")).toAbsolutePath());
    String xdg = System.getenv("XDG_CACHE_HOME");
    Path cache = xdg != null && xdg.startsWith("/") ? Path.of(xdg)
        : Path.of(System.getProperty("user.home", "/"), ".cache");
    places.add(cache.resolve("halverin").toAbsolutePath());
    return places;
  }

  /**
   * Why one attempt failed; inLibrary when the fault lies in the library, so no other place can
   * help; remedy when it has one of its own (else that of the places).
   */
  private record Failure(String reason, boolean inLibrary, String remedy) {
    Failure(String reason) {
      this(reason, false, null);
    }
  }

  /** One attempt in one place: null when the library loaded. */
  private static Failure tryPlace(Path base, String file, byte[] bytes, String want) {
    List<Path> made = new ArrayList<>();
    Path dir;
    try {
      dir = privateDirectory(base, made);
    } catch (UnsafeBase e) {
      removeEmpty(made);
      return new Failure("cannot make a private directory there: " + e.getMessage(), false, "let only its owner write to "
          + base + " (chmod go-w " + base + "), or " + PLACE_REMEDY);
    } catch (IOException e) {
      removeEmpty(made);
      return new Failure("cannot make a private directory there: " + e);
    }
    Path copy = dir.resolve(file);
    FileChannel ch = null;
    try {
      // Made read-only: once written, the copy is only read, by us and by the dynamic loader.
      try (FileChannel out = FileChannel.open(copy, Set.of(StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE),
          PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("r--------")))) {
        for (ByteBuffer b = ByteBuffer.wrap(bytes); b.hasRemaining(); ) {
          out.write(b);
        }
      }
      ch = FileChannel.open(copy, StandardOpenOption.READ);
      String fdPath = descriptorPath(copy);
      if (fdPath != null) {
        // Unlinked, the copy is reachable only through our descriptor until the loader maps it.
        Files.delete(copy);
      }
      String onDisk = sha256(ch);
      if (!onDisk.equals(want)) {
        return new Failure("the written copy reads back with SHA-256 " + onDisk + ", not " + want);
      }
      try {
        System.load(fdPath != null ? fdPath : copy.toString());
      } catch (UnsatisfiedLinkError e) {
        return new Failure(LoadDiagnosis.explain(e.getMessage(), bytes, base),
            LoadDiagnosis.isLibraryFault(e.getMessage()), LoadDiagnosis.remedy(e.getMessage(), bytes));
      }
      if (fdPath != null) {
        HELD.add(ch);
        ch = null;
      }
      return null;
    } catch (IOException e) {
      return new Failure("cannot write the copy: " + e);
    } finally {
      if (ch != null) {
        try {
          ch.close();
        } catch (IOException e) {
          // nothing was loaded from it
        }
      }
      try {
        Files.deleteIfExists(copy);
        Files.deleteIfExists(dir);
      } catch (IOException e) {
        // a leftover empty directory of this user's, harmless
      }
      removeEmpty(made);
    }
  }

  /** Removes the directories made for a copy, innermost first, as far as they are empty. */
  private static void removeEmpty(List<Path> made) {
    for (int i = made.size() - 1; i >= 0; i--) {
      try {
        Files.deleteIfExists(made.get(i));
      } catch (IOException e) {
        // in use by another JVM of this user's meanwhile (not empty): it stays for that one
        return;
      }
    }
  }

  /** A base directory that others may change, where no private directory is safe. */
  private static final class UnsafeBase extends IOException {
    private static final long serialVersionUID = 1L;

    UnsafeBase(String message) {
      super(message);
    }
  }

  /**
   * A new directory under base that only this user may enter, made with its final permissions
   * so that no other user can ever place or change a file in it. base is made too (0700) when
   * it is the missing cache directory. Another user who may write to base could rename the new
   * directory and put one of theirs in its place, so base must be this user's or root's and
   * closed to others, or sticky like /tmp. The directories made on the way to base are added to
   * made, outermost first, for removal once the copy is loaded.
   */
  private static Path privateDirectory(Path base, List<Path> made) throws IOException {
    var ownerOnly = PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------"));
    Path dir = null;
    // Another JVM of this user's may remove base, empty, between the two steps: then again.
    for (int tries = 0; dir == null; tries++) {
      List<Path> missing = new ArrayList<>();
      for (Path p = base; p != null && !Files.isDirectory(p); p = p.getParent()) {
        missing.add(0, p);
      }
      for (Path p : missing) {
        try {
          Files.createDirectory(p, ownerOnly);
          made.add(p);
        } catch (FileAlreadyExistsException e) {
          // made meanwhile by another JVM of this user
        }
      }
      try {
        dir = Files.createTempDirectory(base, "halverin-", ownerOnly);
      } catch (NoSuchFileException e) {
        if (tries == 2) {
          throw e;
        }
      }
    }
    String unsafe = null;
    try {
      int mode = (Integer) Files.getAttribute(dir, "unix:mode", LinkOption.NOFOLLOW_LINKS);
      int us = (Integer) Files.getAttribute(dir, "unix:uid", LinkOption.NOFOLLOW_LINKS);
      int baseMode = (Integer) Files.getAttribute(base, "unix:mode");
      int baseOwner = (Integer) Files.getAttribute(base, "unix:uid");
      if ((mode & 077) != 0) {
        unsafe = dir + " was made with mode " + Integer.toOctalString(mode & 07777);
      } else if ((baseMode & 01000) == 0 && ((baseMode & 022) != 0 || (baseOwner != us && baseOwner != 0))) {
        unsafe = "other users may change " + base + " (mode " + Integer.toOctalString(baseMode & 07777)
            + ", owner uid " + baseOwner + ", not sticky)";
      }
    } catch (UnsupportedOperationException | IllegalArgumentException e) {
      // no unix attribute view: the owner-only permissions it was made with are all we know
    }
    if (unsafe != null) {
      Files.delete(dir);
      throw new UnsafeBase(unsafe);
    }
    return dir;
  }

  /** /proc/self/fd/N for the open file at path, or null where /proc does not show descriptors. */
  private static String descriptorPath(Path path) {
    try {
      Object key = Files.readAttributes(path, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS).fileKey();
      try (DirectoryStream<Path> fds = Files.newDirectoryStream(Path.of("/proc/self/fd"))) {
        for (Path fd : fds) {
          try {
            if (key != null && key.equals(Files.readAttributes(fd, BasicFileAttributes.class).fileKey())) {
              return "/proc/self/fd/" + fd.getFileName();
            }
          } catch (IOException e) {
            // a descriptor closed meanwhile by another thread
          }
        }
      }
    } catch (IOException e) {
      // no /proc: load by path from the private directory
    }
    return null;
  }

  private static Map<String, String> readSums(String resource) throws IOException {
    try (InputStream in = Libraries.class.getResourceAsStream(resource)) {
      if (in == null) {
        return null;
      }
      Map<String, String> sums = new HashMap<>();
      for (String line : new String(in.readAllBytes(), StandardCharsets.UTF_8).split("\n")) {
        String[] f = line.trim().split("\\s+\\*?", 2);
        if (f.length == 2) {
          sums.put(f[1], f[0].toLowerCase());
        }
      }
      return sums;
    }
  }

  private static String platforms() {
    try (InputStream in = Libraries.class.getResourceAsStream(ROOT + "PLATFORMS")) {
      return in == null ? "none" : new String(in.readAllBytes(), StandardCharsets.UTF_8).trim().replace('\n', ' ');
    } catch (IOException e) {
      return "unknown (" + e + ")";
    }
  }

  private static String jarLocation() {
    var source = Libraries.class.getProtectionDomain().getCodeSource();
    return source == null || source.getLocation() == null ? "the class path" : source.getLocation().toString();
  }

  private static MessageDigest digest() {
    try {
      return MessageDigest.getInstance("SHA-256");
    } catch (NoSuchAlgorithmException e) {
      throw new IllegalStateException("every JDK has SHA-256", e);
    }
  }

  private static String sha256(byte[] bytes) {
    return HexFormat.of().formatHex(digest().digest(bytes));
  }

  private static String sha256(FileChannel ch) throws IOException {
    MessageDigest md = digest();
    ByteBuffer buf = ByteBuffer.allocate(65536);
    for (long pos = 0; ; ) {
      buf.clear();
      int n = ch.read(buf, pos);
      if (n < 0) {
        break;
      }
      pos += n;
      buf.flip();
      md.update(buf);
    }
    return HexFormat.of().formatHex(md.digest());
  }
}
