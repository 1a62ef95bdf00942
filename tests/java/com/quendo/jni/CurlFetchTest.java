// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static com.quendo.jni.NativeNet.Conn;
import static com.quendo.jni.NativeNet.Listener;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** curl fetches responses from a few lines of server built on the natives. */
@Timeout(60)
class CurlFetchTest {
  /** Serves `count` requests, one per connection, answering with the request line. */
  private static int serve(Listener l, int count) {
    byte[] body = new byte[30000];
    for (int i = 0; i < body.length; i++) body[i] = (byte) ('a' + i % 26);
    try (Conn c = new Conn()) {
      for (int n = 0; n < count; n++) {
        if (!c.accept(l)) return n;
        String request = readHead(c);
        String line = request.substring(0, request.indexOf("\r\n"));
        byte[] head =
            ("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nX-Request: "
                    + line
                    + "\r\nContent-Length: "
                    + body.length
                    + "\r\n\r\n")
                .getBytes(StandardCharsets.US_ASCII);
        assertEquals(head.length + body.length, c.sock.writeNative2(c.h, head, 0, head.length, body, 0, body.length));
        c.sock.nativeClose(c.h);
      }
      return count;
    }
  }

  private static String readHead(Conn c) {
    ByteArrayOutputStream got = new ByteArrayOutputStream();
    byte[] buf = new byte[4096];
    for (int i = 0; i < 100; i++) {
      int r = c.sock.readNative(c.h, buf, 0, buf.length, 5000);
      assertTrue(r > 0, "read " + r);
      got.write(buf, 0, r);
      String s = got.toString(StandardCharsets.US_ASCII);
      if (s.contains("\r\n\r\n")) return s;
    }
    throw new AssertionError("no request head");
  }

  @ParameterizedTest
  @ValueSource(strings = {"v4", "v6", "unix"})
  void curlFetchesResponses(String family, @TempDir Path dir) throws Exception {
    Path output = dir.resolve("curl.out");
    final int requests = 3;
    try (Listener l = family.equals("v6") ? Listener.tcp(null) : Listener.of(family)) {
      CompletableFuture<Integer> server = CompletableFuture.supplyAsync(() -> serve(l, requests));
      for (int i = 0; i < requests; i++) {
        List<String> cmd = new ArrayList<>(List.of("curl", "-s", "-S", "-i", "--max-time", "10"));
        if (l.unixPath != null) {
          cmd.addAll(List.of("--unix-socket", l.unixPath.toString(), "http://localhost/item/" + i));
        } else {
          String host = family.equals("v6") ? "[::1]" : "127.0.0.1";
          cmd.add("http://" + host + ":" + l.port() + "/item/" + i);
        }
        ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true).redirectOutput(output.toFile());
        // The sanitizer runtime preloaded into this JVM is not meant for curl.
        pb.environment().remove("LD_PRELOAD");
        Process p = pb.start();
        if (!p.waitFor(20, TimeUnit.SECONDS)) p.destroyForcibly();
        assertTrue(p.waitFor(10, TimeUnit.SECONDS));
        String out = Files.readString(output, StandardCharsets.ISO_8859_1);
        assertEquals(0, p.exitValue(), out);
        assertTrue(out.startsWith("HTTP/1.1 200 OK\r\n"), out);
        assertTrue(out.contains("X-Request: GET /item/" + i + " HTTP/1.1\r\n"), out);
        String body = out.substring(out.indexOf("\r\n\r\n") + 4);
        assertEquals(30000, body.length());
        assertTrue(body.startsWith("abcdefghijklmnopqrstuvwxyzabcd"));
      }
      assertEquals(requests, server.get(20, TimeUnit.SECONDS));
    }
  }
}
