// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import java.util.concurrent.CountDownLatch;

/**
 * Starts the demo HTTP server: static files and a status page over a plain and
 * a TLS listener, with all network work done by the native libraries (or, with
 * --transport jdk, by the JDK's channels for comparison). Stops on Ctrl-C.
 */
public final class Main {
  private Main() {}

  public static void main(String[] args) throws Exception {
    Server server;
    try {
      server = Server.start(args);
    } catch (Options.HelpRequested e) {
      System.out.println(Options.USAGE);
      return;
    } catch (IllegalArgumentException e) {
      System.err.println("demo: " + e.getMessage());
      System.err.println("demo: --help lists the options");
      System.exit(2);
      return;
    } catch (java.io.IOException e) {
      System.err.println("demo: " + e.getMessage());
      System.exit(1);
      return;
    }
    CountDownLatch done = new CountDownLatch(1);
    Runtime.getRuntime().addShutdownHook(new Thread(() -> {
      System.out.println("stopping");
      server.stop();
      done.countDown();
    }));
    String host = server.hostForUrl();
    System.out.println("halverin demo server, " + server.transportName() + " transport, files from "
        + server.root());
    if (server.plainPort() >= 0) {
      System.out.println("  http://" + host + ":" + server.plainPort() + "/");
      System.out.println("  http://" + host + ":" + server.plainPort() + "/status");
    }
    if (server.tlsPort() >= 0) {
      System.out.println("  https://" + host + ":" + server.tlsPort() + "/");
      System.out.println("  https://" + host + ":" + server.tlsPort() + "/status");
      System.out.println("  certificate: " + server.certificate()
          + "  (curl --cacert " + server.certificate() + " https://localhost:"
          + server.tlsPort() + "/status.json)");
    }
    System.out.println("Ctrl-C stops it.");
    System.out.flush();
    done.await();
  }
}
