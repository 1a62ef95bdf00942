package com.quendo.demo;

import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.LongAdder;

/** The demo application: static files, the status page, and the errors in between. */
final class App {
  private final StaticFiles files;
  private final StatusPage status;
  private final boolean logHandshakes;
  private volatile boolean running = true;
  final LongAdder requests = new LongAdder();
  final LongAdder errors = new LongAdder();
  final AtomicLong connections = new AtomicLong();

  App(StaticFiles files, StatusPage status, boolean logHandshakes) {
    this.files = files;
    this.status = status;
    this.logHandshakes = logHandshakes;
  }

  Reply handle(HttpRequest req) {
    boolean head = req.method.equals("HEAD");
    if (!head && !req.method.equals("GET")) {
      Reply r = Reply.error(405, req.method + " is not served here");
      r.extraHeaders = "Allow: GET, HEAD\r\n";
      return r;
    }
    Reply r;
    if (req.path.equals("/status")) {
      r = status.html(req.query);
    } else if (req.path.equals("/status.json")) {
      r = status.json(req.query);
    } else {
      r = files.serve(req.path);
    }
    r.headOnly = head;
    return r;
  }

  void served(int status) {
    requests.increment();
    if (status >= 400) {
      errors.increment();
    }
  }

  boolean running() {
    return running;
  }

  void stop() {
    running = false;
  }

  boolean logHandshakes() {
    return logHandshakes;
  }
}
