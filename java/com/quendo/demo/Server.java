// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import com.quendo.status.StatusHandler;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.function.LongSupplier;

/** The demo server: the application and one transport, which has its own request threads. */
public final class Server {
  private final Options options;
  private final App app;
  private final StatusHandler status;
  private final Transport transport;
  private final long started = System.currentTimeMillis();
  private final Certificates certificates;

  private Server(Options options) throws IOException {
    this.options = options;
    StaticFiles files = new StaticFiles(options.root);
    // The application and transport are made below; the charts read them once started.
    Map<String, LongSupplier> traffic = new LinkedHashMap<>();
    traffic.put("requests", () -> count(false));
    traffic.put("error responses", () -> count(true));
    Map<String, LongSupplier> connections = new LinkedHashMap<>();
    connections.put("open", () -> connections(false));
    connections.put("parked", () -> connections(true));
    status = new StatusHandler("halverin demo server")
        .info(this::info)
        .headline(i -> "live: " + i.get("requests") + " requests served over the " + i.get("transport")
            + " transport")
        .chart("Requests and error responses", "/s", true, traffic)
        .chart("Connections", "", false, connections)
        .historyInterval(options.statsMs);
    app = new App(files, status, options.logHandshakes);
    certificates = options.tlsPort < 0 ? null
        : options.certificate != null ? new Certificates(options.certificate, options.key)
        : Certificates.selfSigned(options.certDir);
    transport = options.transport.equals("native-vt") ? new NativeVtTransport(app, certificates, options)
        : options.transport.equals("jdk-vt") ? new JdkVtTransport(app, certificates, options)
        : options.transport.equals("jdk")
        ? new JdkTransport(app, certificates, options)
        : loops(app, certificates, options);
  }

  /** The native loops on the backend the options ask for; epoll, with one line why, where no ring can be made. */
  private static Transport loops(App app, Certificates certificates, Options options) {
    boolean ring = options.io.equals("uring") || (options.io.equals("auto") && Options.AUTO_USES_URING);
    if (ring) {
      int why = UringTransport.probe();
      if (why == 0) {
        return new UringTransport(app, certificates, options);
      }
      System.err.println("io_uring unavailable (error " + -why + "): the loops use epoll");
    }
    return NativeTransport.create(app, certificates, options);
  }

  /** Starts a server with the given command-line options. */
  public static Server start(String... args) throws IOException {
    Server s = new Server(Options.parse(args));
    s.transport.start(s.options.host, s.options.port, s.options.tlsPort);
    s.status.start();
    if (s.options.sampleMs > 0) {
      s.status.startProfiling(s.options.sampleMs);
    }
    return s;
  }

  public int plainPort() {
    return transport.plainPort();
  }

  public int tlsPort() {
    return transport.tlsPort();
  }

  /** The PEM certificate the TLS listener presents, or null without TLS. */
  public java.nio.file.Path certificate() {
    return certificates == null ? null : certificates.certificate;
  }

  /** The directory the files are served from. */
  public java.nio.file.Path root() {
    return options.root.toAbsolutePath().normalize();
  }

  /** Connections the transport holds open now. */
  int openConnections() {
    return transport.openConnections();
  }

  public String transportName() {
    return transport.name();
  }

  public void stop() {
    app.stop();
    status.stop();
    transport.stop();
  }

  private long count(boolean errors) {
    return errors ? app.errors.sum() : app.requests.sum();
  }

  private long connections(boolean parked) {
    return parked ? transport.parkedConnections() : transport.openConnections();
  }

  /** The status views the application serves. */
  public StatusHandler status() {
    return status;
  }

  private Map<String, Object> info() {
    Map<String, Object> m = new LinkedHashMap<>();
    m.put("transport", transport.name());
    if (transport.plainPort() >= 0) {
      m.put("http", "http://" + hostForUrl() + ":" + transport.plainPort() + "/");
    }
    if (transport.tlsPort() >= 0) {
      m.put("https", "https://" + hostForUrl() + ":" + transport.tlsPort() + "/");
      m.put("certificate", String.valueOf(certificates.certificate));
    }
    m.put("root", options.root.toAbsolutePath().normalize().toString());
    m.put("uptime_seconds", (System.currentTimeMillis() - started) / 1000);
    m.put("requests", app.requests.sum());
    m.put("error_responses", app.errors.sum());
    m.put("connections_accepted", app.connections.get());
    m.put("connections_open", transport.openConnections());
    m.put("connections_parked", transport.parkedConnections());
    m.put("request_threads", options.threads);
    m.put("java_threads", ManagementFactory.getThreadMXBean().getThreadCount());
    Runtime rt = Runtime.getRuntime();
    m.put("java_heap_used", rt.totalMemory() - rt.freeMemory());
    return m;
  }

  String hostForUrl() {
    return options.host.indexOf(':') >= 0 ? "[" + options.host + "]" : options.host;
  }
}
