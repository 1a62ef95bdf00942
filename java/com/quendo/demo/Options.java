// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * Command-line settings of the demo server. scripts/demo.sh reads USAGE from this file to check
 * a command line before it builds anything: each option's line starts with the option, then
 * its value's placeholder (N for a whole number), then two spaces.
 */
final class Options {
  String host = "127.0.0.1";
  int port = 8080;
  int tlsPort = 8443;
  Path root = Paths.get(".");
  Path certDir = Paths.get(System.getProperty("user.home"), ".halverin-demo");
  Path certificate;
  Path key;
  String transport = "native";
  boolean logHandshakes;
  int threads = Math.max(8, 2 * Runtime.getRuntime().availableProcessors());
  int acceptors = 2;
  /** Loops of the native transport, each with a select manager of its own. */
  int selectors = Runtime.getRuntime().availableProcessors();
  /**
   * The native loops all watch one listener per port (and each takes one connection per turn);
   * false gives each loop a listener of its own on the shared port.
   */
  boolean sharedListener = true;
  /**
   * The loops' backend: uring, epoll, or auto (the one measured faster on this kind of machine).
   * The system property halverin.io sets the default, so a whole suite can run on one backend.
   */
  String io = System.getProperty("halverin.io", "auto");
  /**
   * What auto picks where a ring can be made: the interleaved bench (bench/http/run.sh) has not
   * shown the ring loops faster than the epoll ones here, so auto stays on epoll.
   */
  static final boolean AUTO_USES_URING = false;
  int timeoutMs = 15000;
  /** How long a request thread waits for the next request before it parks the connection. */
  int idleWaitMs = 2;
  /** Milliseconds between profiler samples; 0 switches sampling off. */
  int sampleMs = 100;
  /** Milliseconds between two points of the status page's charts. */
  int statsMs = 1000;

  static final String USAGE = String.join("\n",
      "usage: demo [options]",
      "  -h, --help           print this help and exit",
      "  --dir DIR            directory of the files to serve (default: current directory)",
      "  --host ADDR          numeric address to listen on (default 127.0.0.1)",
      "  --port N             plain HTTP port, 0 for any free one, -1 for none (default 8080)",
      "  --tls-port N         HTTPS port, 0 for any free one, -1 for none (default 8443)",
      "  --cert-dir DIR       where the self-signed certificate is made and kept",
      "                       (default ~/.halverin-demo)",
      "  --cert FILE --key FILE  your own PEM certificate (chain) and unencrypted key",
      "  --transport T        native (the halverin libraries, default) or jdk (NIO channels",
      "                       and SSLEngine, for comparison)",
      "                       native-vt / jdk-vt: one virtual thread per connection (JDK 21+)",
      "  --log-handshakes     print each TLS handshake's protocol version and cipher",
      "  --threads N          request threads of the JDK transport (default 2 per CPU, at least 8)",
      "  --acceptors N        accepting threads per listener of the native transport where",
      "                       it has no select manager (the portable build; default 2)",
      "  --selectors N        loops of the native transport, each with its own select",
      "                       manager and connections (default one per CPU)",
      "  --listeners L        shared (one listener per port that every loop watches, default)",
      "                       or per-loop (a SO_REUSEPORT listener of its own for each loop)",
      "  --io B               loops' backend: uring (io_uring rings, epoll where none can be",
      "                       made), epoll, or auto (the faster one here: epoll; default)",
      "  --timeout-ms N       write timeout and keep-alive idle timeout (default 15000)",
      "  --idle-wait-ms N     wait of a JDK-transport request thread for the next request",
      "                       before the connection is parked until input arrives (default 2)",
      "  --sample-ms N        profiler sampling interval for /status, 0 for off (default 100)",
      "  --stats-ms N         interval of the points of the status charts (default 1000)");

  /** Thrown by {@link #parse} for -h or --help: the caller prints {@link #USAGE} and stops. */
  static final class HelpRequested extends RuntimeException {
    private static final long serialVersionUID = 1L;

    HelpRequested() {
      super(USAGE, null, false, false);
    }
  }

  /** The options that take a value; every other option is a flag. */
  private static final java.util.Set<String> VALUED = java.util.Set.of("--dir", "--host", "--port", "--tls-port",
      "--cert-dir", "--cert", "--key", "--transport", "--threads", "--acceptors", "--selectors", "--listeners",
      "--io", "--timeout-ms", "--idle-wait-ms", "--sample-ms", "--stats-ms");

  /**
   * The settings of a command line. An unknown option, a missing or malformed value raise
   * IllegalArgumentException naming it; -h and --help raise HelpRequested.
   */
  static Options parse(String[] args) {
    Options o = new Options();
    for (int i = 0; i < args.length; i++) {
      String a = args[i];
      if (a.equals("--help") || a.equals("-h")) {
        throw new HelpRequested();
      }
      if (a.equals("--log-handshakes")) {
        o.logHandshakes = true;
        continue;
      }
      if (!VALUED.contains(a)) {
        throw new IllegalArgumentException(a.startsWith("-") ? "unknown option " + a : "unexpected argument " + a
            + " (every setting is an option)");
      }
      if (i + 1 >= args.length) {
        throw new IllegalArgumentException(a + " wants a value");
      }
      String v = args[++i];
      switch (a) {
        case "--dir": o.root = Paths.get(v); break;
        case "--host": o.host = v; break;
        case "--port": o.port = number(a, v, -1, 65535); break;
        case "--tls-port": o.tlsPort = number(a, v, -1, 65535); break;
        case "--cert-dir": o.certDir = Paths.get(v); break;
        case "--cert": o.certificate = Paths.get(v); break;
        case "--key": o.key = Paths.get(v); break;
        case "--transport":
          if (!v.equals("native") && !v.equals("jdk") && !v.equals("native-vt") && !v.equals("jdk-vt")) {
            throw new IllegalArgumentException("--transport is native, jdk, native-vt or jdk-vt, not \"" + v + "\"");
          }
          o.transport = v;
          break;
        case "--threads": o.threads = number(a, v, 1, 4096); break;
        case "--acceptors": o.acceptors = number(a, v, 1, 64); break;
        case "--selectors": o.selectors = number(a, v, 1, 256); break;
        case "--listeners":
          if (!v.equals("per-loop") && !v.equals("shared")) {
            throw new IllegalArgumentException("--listeners is shared or per-loop, not \"" + v + "\"");
          }
          o.sharedListener = v.equals("shared");
          break;
        case "--io":
          if (!v.equals("uring") && !v.equals("epoll") && !v.equals("auto")) {
            throw new IllegalArgumentException("--io is uring, epoll or auto, not \"" + v + "\"");
          }
          o.io = v;
          break;
        case "--timeout-ms": o.timeoutMs = number(a, v, 500, 3_600_000); break;
        case "--idle-wait-ms": o.idleWaitMs = number(a, v, 1, 1000); break;
        case "--sample-ms": o.sampleMs = number(a, v, 0, 60_000); break;
        case "--stats-ms": o.statsMs = number(a, v, 10, 60_000); break;
        default: throw new IllegalStateException("an option without a case: " + a);
      }
    }
    if ((o.certificate == null) != (o.key == null)) {
      throw new IllegalArgumentException("--cert and --key go together");
    }
    if (o.port < 0 && o.tlsPort < 0) {
      throw new IllegalArgumentException("nothing to listen on: both ports are -1");
    }
    return o;
  }

  private static int number(String name, String v, int min, int max) {
    try {
      int n = Integer.parseInt(v);
      if (n >= min && n <= max) {
        return n;
      }
    } catch (NumberFormatException e) {
      // reported below
    }
    throw new IllegalArgumentException(name + " wants a whole number from " + min + " to " + max + ", not \"" + v
        + "\"");
  }
}
