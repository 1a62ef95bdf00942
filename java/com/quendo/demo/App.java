// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import com.quendo.status.StatusHandler;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.LongAdder;

/** The demo application: static files, the status views, and the errors in between. */
final class App {
  private final StaticFiles files;
  private final StatusHandler status;
  private final boolean logHandshakes;
  private volatile boolean running = true;
  final LongAdder requests = new LongAdder();
  final LongAdder errors = new LongAdder();
  final AtomicLong connections = new AtomicLong();

  App(StaticFiles files, StatusHandler status, boolean logHandshakes) {
    this.files = files;
    this.status = status;
    this.logHandshakes = logHandshakes;
  }

  /**
   * The reply to a parsed request, keeping the connection only where the request allows: a body
   * this server does not read would be taken for the next request.
   */
  Reply answer(HttpRequest req) {
    Reply r = handle(req);
    r.keepAlive &= req.keepAlive && req.contentLength == 0 && running();
    return r;
  }

  Reply handle(HttpRequest req) {
    boolean head = req.method.equals("HEAD");
    StatusHandler.Response s = status.handle(req.method, req.path, req.query);
    if (s != null) {
      Reply r = Reply.bytes(s.status, s.contentType, s.body);
      if (s.allow != null) {
        r.extraHeaders = "Allow: " + s.allow + "\r\n";
      }
      r.headOnly = head;
      return r;
    }
    if (!head && !req.method.equals("GET")) {
      Reply r = Reply.error(405, req.method + " is not served here");
      r.extraHeaders = "Allow: GET, HEAD\r\n";
      return r;
    }
    Reply r = files.serve(req.path);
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
