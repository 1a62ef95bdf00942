// SPDX-License-Identifier: Apache-2.0
package com.quendo.status;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.sun.net.httpserver.HttpServer;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import com.quendo.testing.Chromium;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.Test;

/**
 * The profile views' modes and the heap dump's limit through the handler, as
 * the page uses them; the refusal of a dump over its limit as Chromium shows
 * the page.
 */
class StatusProfileModesTest {
  static volatile long sink;

  static void spinForStatus(AtomicBoolean stop) {
    long x = 1;
    while (!stop.get()) {
      for (int i = 0; i < 10_000; i++) x = x * 6364136223846793005L + 1;
      sink = x;
    }
  }

  static String body(StatusHandler.Response r) {
    return new String(r.body, StandardCharsets.UTF_8);
  }

  @Test
  void modesOfTheProfileViews() throws Exception {
    StatusHandler h = new StatusHandler("modes");
    String token = "token=" + h.controlToken();
    AtomicBoolean stop = new AtomicBoolean();
    Thread spinner = new Thread(() -> spinForStatus(stop), "status-spinner");
    spinner.setDaemon(true);
    spinner.start();
    try {
      assertEquals(200, h.handle("POST", "/profile/start", token + "&interval_ms=5").status);
      assertEquals(200, h.handle("POST", "/profile/start", token + "&mode=alloc&interval_bytes=65536").status);
      // Bounded: until the CPU profile shows the spinner, at most 10 s.
      long deadline = System.currentTimeMillis() + 10_000;
      String cpu = "";
      while (!cpu.contains("spinForStatus") && System.currentTimeMillis() < deadline) {
        Thread.sleep(50);
        cpu = body(h.handle("GET", "/profile.collapsed", "idle=0"));
      }
      assertTrue(cpu.contains("spinForStatus"), "cpu is the default mode:\n" + cpu);
      String wall = body(h.handle("GET", "/profile.collapsed", "mode=wall"));
      assertTrue(wall.contains("spinForStatus"), wall);
      String json = body(h.handle("GET", "/profile.json", "mode=alloc"));
      assertTrue(json.contains("\"mode\":\"alloc\"") && json.contains("\"unit\":\"bytes\""), json);
      String svg = body(h.handle("GET", "/profile.svg", "mode=cpu"));
      assertTrue(svg.contains("data-unit=\"\u00b5s of CPU\""), svg.substring(0, 400));
      // The sampler's own stacks are idle, and hidden with the idle threads.
      assertTrue(!cpu.contains("nativeProfileCpu"), cpu);

      Object[][] refused = {
        {"GET", "/profile.svg", "mode=heap", 400},
        {"POST", "/profile/start", "mode=alloc&interval_bytes=65536", 403},
        {"POST", "/profile/start", token + "&mode=alloc&interval_bytes=12", 400},
        {"POST", "/profile/start", token + "&mode=nope", 400},
        {"POST", "/profile.json", "mode=cpu", 405},
      };
      for (Object[] c : refused) {
        assertEquals(c[3], h.handle((String) c[0], (String) c[1], (String) c[2]).status, c[1] + "?" + c[2]);
      }
      assertEquals(200, h.handle("POST", "/profile/stop", token + "&mode=alloc").status);
      assertTrue(body(h.handle("GET", "/profile.json", "")).contains("\"alloc\":{\"running\":false"));
    } finally {
      stop.set(true);
      h.stop();
      spinner.join(10_000);
    }
  }

  @Test
  void aDumpOverItsLimitIsRefusedAndThePageSaysSo() throws Exception {
    StatusHandler h = new StatusHandler("limited").heapDumpLimit(1024);
    String answer = body(h.handle("POST", "/heap/dump", "token=" + h.controlToken()));
    assertTrue(answer.contains("\"refused\":\"Dump refused: it would take about"), answer);
    assertTrue(answer.contains("\"limit_bytes\":1024"), answer);
    // Without a limit of its own, the handler derives one from the memory available.
    String derived = body(new StatusHandler("derived").handle("GET", "/heap.json", ""));
    long limit = Long.parseLong(derived.replaceAll("(?s).*\"limit_bytes\":(\\d+).*", "$1"));
    long available = HeapView.availableMemory();
    assertTrue(available > 0 && limit == available / 2 || Math.abs(limit - available / 2) < available / 10,
        derived);

    HttpServer server = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 8);
    server.createContext("/", x -> {
      StatusHandler.Response r = h.handle(x.getRequestMethod(), x.getRequestURI().getPath(),
          x.getRequestURI().getRawQuery());
      if (r == null) {
        r = new StatusHandler.Response(404, "text/plain", "no\n", null);
      }
      x.getResponseHeaders().set("Content-Type", r.contentType);
      x.sendResponseHeaders(r.status, r.body.length);
      x.getResponseBody().write(r.body);
      x.close();
    });
    server.start();
    try {
      Path dir = Files.createTempDirectory("status-page");
      String url = "http://127.0.0.1:" + server.getAddress().getPort() + "/status";
      String dom = chromium(dir, url);
      String shown = dom.replaceAll("(?s).*<p id=\"h-refused\"[^>]*>(.*?)</p>.*", "$1");
      assertTrue(shown.startsWith("Dump refused: it would take about"), "the page shows: " + shown);
      assertTrue(shown.contains("more than its limit of 1.0 KiB"), shown);
      assertTrue(dom.contains("no dump within the limit yet"), "the bars' place says why they are missing");
    } finally {
      server.stop(0);
      h.stop();
    }
  }

  static String chromium(Path dir, String url) throws Exception {
    String dom = Chromium.dumpDom(dir, url, 5000);
    assertNotNull(dom);
    return dom;
  }
}
