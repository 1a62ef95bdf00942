// SPDX-License-Identifier: Apache-2.0
package com.quendo.natives;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Locale;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Turns a failed load into its cause: a library built for another CPU, a file system mounted
 * noexec, a missing OpenSSL 3 or another missing library, and what to do about it. The dynamic
 * loader says these only in passing, inside its message, which is kept beside the explanation.
 */
final class LoadDiagnosis {
  // A needed library is named bare, after the path of the one being loaded.
  private static final Pattern MISSING =
      Pattern.compile("(?:^|: )([^\\s:/]+\\.so[^\\s:]*): cannot open shared object file");
  private static final Pattern VERSION = Pattern.compile("version `([^']+)' not found");
  private static final String MAP_REFUSED = "failed to map segment from shared object";
  // ELF e_machine values of the CPUs a JVM reports in os.arch.
  private static final Map<String, Integer> MACHINE_OF_ARCH = Map.ofEntries(Map.entry("amd64", 62),
      Map.entry("x86_64", 62), Map.entry("aarch64", 183), Map.entry("arm64", 183), Map.entry("x86", 3),
      Map.entry("i386", 3), Map.entry("arm", 40), Map.entry("ppc64le", 21), Map.entry("s390x", 22),
      Map.entry("riscv64", 243));
  private static final Map<Integer, String> MACHINE_NAME = Map.of(62, "x86-64", 183, "AArch64", 3, "x86",
      40, "ARM", 21, "PowerPC 64", 22, "S/390", 243, "RISC-V");

  private LoadDiagnosis() {}

  /**
   * The directory name of this OS and CPU inside the jar, such as linux-x86_64 or linux-aarch_64
   * (the classifiers of Java's native jars), whichever name the JVM gives the CPU.
   */
  static String platform() {
    String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
    os = os.startsWith("linux") ? "linux" : os.startsWith("mac") ? "macos" : os.replaceAll("[^a-z0-9]", "");
    String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
    arch = switch (arch) {
      case "amd64", "x86_64" -> "x86_64";
      case "arm64", "aarch64" -> "aarch_64";
      case "i386", "i486", "i586", "i686" -> "x86";
      default -> arch;
    };
    return os + "-" + arch;
  }

  /** The first bytes of a file, enough for its ELF header, or null when it cannot be read. */
  static byte[] header(Path file) {
    try (InputStream in = Files.newInputStream(file)) {
      return in.readNBytes(64);
    } catch (IOException e) {
      return null;
    }
  }

  /** Why an ELF file cannot run in this JVM (another CPU or word size), or null when it can. */
  static String elfMismatch(byte[] h) {
    if (h == null || h.length < 20 || h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') {
      return h == null ? null : "it is not an ELF shared library";
    }
    int bits = h[4] == 2 ? 64 : 32;
    int machine = h[5] == 2 ? ((h[18] & 0xff) << 8) | (h[19] & 0xff) : (h[18] & 0xff) | ((h[19] & 0xff) << 8);
    Integer want = MACHINE_OF_ARCH.get(System.getProperty("os.arch", ""));
    String model = System.getProperty("sun.arch.data.model", "");
    boolean wrongWidth = (model.equals("64") || model.equals("32")) && !model.equals(Integer.toString(bits));
    if ((want == null || want == machine) && !wrongWidth) {
      return null;
    }
    return "wrong CPU: it is built for " + MACHINE_NAME.getOrDefault(machine, "ELF machine " + machine) + " ("
        + bits + "-bit), but this JVM runs on " + System.getProperty("os.arch") + " (" + model + "-bit)";
  }

  /** True when the failure lies in the library or what it needs, so that no other copy place helps. */
  static boolean isLibraryFault(String loaderMessage) {
    String m = loaderMessage == null ? "" : loaderMessage;
    return MISSING.matcher(m).find() || VERSION.matcher(m).find() || m.contains("undefined symbol")
        || m.contains("wrong ELF class") || m.contains("Possible cause");
  }

  /** The cause of a failed load of a file whose first bytes are header, in directory dir. */
  static String explain(String loaderMessage, byte[] header, Path dir) {
    String m = loaderMessage == null ? "" : loaderMessage;
    String cause = elfMismatch(header);
    if (cause == null) {
      cause = causeFromMessage(m, dir);
    }
    return cause + " [dynamic loader: " + m + "]";
  }

  private static String causeFromMessage(String m, Path dir) {
    Matcher missing = MISSING.matcher(m);
    if (missing.find()) {
      String lib = missing.group(1);
      if (lib.startsWith("libssl.so") || lib.startsWith("libcrypto.so")) {
        return "OpenSSL 3 is missing: " + lib + " was not found";
      }
      return "a library it needs is missing: " + lib + " was not found";
    }
    Matcher version = VERSION.matcher(m);
    if (version.find()) {
      String v = version.group(1);
      String who = v.startsWith("OPENSSL") ? "OpenSSL (it needs OpenSSL 3)" : v.startsWith("GLIBC") ? "the C library"
          : "a library it needs";
      return who + " is older than the one it was built for: version " + v + " not found";
    }
    if (m.contains(MAP_REFUSED)) {
      String mount = noexecMount(dir);
      return mount != null ? dir + " is on a file system mounted noexec (" + mount + "), where libraries cannot be mapped"
          : "the system refused to map it executable there (a noexec mount or a security policy)";
    }
    if (m.contains("undefined symbol")) {
      return "a library it needs lacks a symbol: the installed version differs from the one it was built for";
    }
    return "the dynamic loader refused it";
  }

  /**
   * What to do when the failure lies in what the library needs (another library, a newer one),
   * or null when it does not, or the remedy depends on where the library was.
   */
  static String remedy(String loaderMessage, byte[] header) {
    String m = loaderMessage == null ? "" : loaderMessage;
    if (elfMismatch(header) != null) {
      return null;
    }
    Matcher missing = MISSING.matcher(m);
    if (missing.find()) {
      String lib = missing.group(1);
      if (lib.startsWith("libssl.so") || lib.startsWith("libcrypto.so")) {
        return "install OpenSSL 3 (on Debian the libssl3 package)";
      }
      return "install the package that provides " + lib + " (on Debian, apt-file search " + lib + " names it)";
    }
    Matcher version = VERSION.matcher(m);
    if (version.find()) {
      return version.group(1).startsWith("OPENSSL") ? "install OpenSSL 3 (on Debian the libssl3 package)"
          : "run it on a system at least as new as the one it was built on, or build it on this one";
    }
    if (m.contains("undefined symbol")) {
      return "install the versions of its libraries that it was built against, or build it on this system";
    }
    return null;
  }

  /** The mount point holding dir when that mount has the noexec option, else null. */
  static String noexecMount(Path dir) {
    String real;
    try {
      real = dir.toRealPath().toString();
      String best = null;
      boolean noexec = false;
      for (String line : Files.readAllLines(Path.of("/proc/self/mountinfo"), StandardCharsets.UTF_8)) {
        String[] f = line.split(" ");
        if (f.length < 6) {
          continue;
        }
        String point = unescape(f[4]);
        boolean inside = real.equals(point) || point.equals("/") || real.startsWith(point + "/");
        // Later lines are later mounts, which cover earlier ones at the same point.
        if (inside && (best == null || point.length() >= best.length())) {
          best = point;
          noexec = Arrays.asList(f[5].split(",")).contains("noexec");
        }
      }
      return noexec ? best : null;
    } catch (IOException e) {
      return null;
    }
  }

  // mountinfo writes space, tab, newline and backslash in paths as \ooo.
  private static String unescape(String s) {
    StringBuilder b = new StringBuilder();
    for (int i = 0; i < s.length(); i++) {
      char c = s.charAt(i);
      if (c == '\\' && i + 3 < s.length() && s.substring(i + 1, i + 4).matches("[0-7]{3}")) {
        b.append((char) Integer.parseInt(s.substring(i + 1, i + 4), 8));
        i += 3;
      } else {
        b.append(c);
      }
    }
    return b.toString();
  }
}
