// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.ZoneOffset;
import java.time.ZonedDateTime;
import java.time.format.DateTimeFormatter;

/**
 * An answer: a status, a few headers and either a body in memory or a file.
 * The head is serialised once by {@link #head}; transports send the body their
 * own way (a copy, or the file handed to the kernel).
 */
final class Reply {
  final int status;
  final String contentType;
  final byte[] body;
  final Path file;
  final long fileLength;
  /** HEAD: the head announces the body's length but no body follows. */
  boolean headOnly;
  boolean keepAlive = true;
  String extraHeaders = "";
  /** Sent over TLS: browsers that saw it keep to TLS for this host for a year (HSTS). */
  boolean strictTransport;

  private Reply(int status, String contentType, byte[] body, Path file, long fileLength) {
    this.status = status;
    this.contentType = contentType;
    this.body = body;
    this.file = file;
    this.fileLength = fileLength;
  }

  static Reply bytes(int status, String contentType, byte[] body) {
    return new Reply(status, contentType, body, null, 0);
  }

  static Reply text(int status, String contentType, String body) {
    return bytes(status, contentType, body.getBytes(StandardCharsets.UTF_8));
  }

  static Reply file(String contentType, Path file, long length) {
    return new Reply(200, contentType, null, file, length);
  }

  /** The answer to a request that could not be parsed; the connection ends after it. */
  static Reply badRequest(HttpRequest.BadRequest e) {
    Reply r = error(400, e.getMessage());
    r.keepAlive = false;
    return r;
  }

  /** A short plain-text error page; errors that end the connection set keepAlive false. */
  static Reply error(int status, String detail) {
    String text = status + " " + reason(status) + (detail == null ? "" : ": " + detail) + "\n";
    return text(status, "text/plain; charset=utf-8", text);
  }

  long bodyLength() {
    return file != null ? fileLength : body.length;
  }

  /** True when bytes follow the head on the wire. */
  boolean hasBody() {
    return !headOnly && bodyLength() > 0;
  }

  byte[] head() {
    StringBuilder sb = new StringBuilder(160);
    sb.append("HTTP/1.1 ").append(status).append(' ').append(reason(status)).append("\r\n");
    sb.append("Server: halverin-demo\r\n");
    sb.append("Date: ").append(HttpDate.now()).append("\r\n");
    sb.append("Content-Type: ").append(contentType).append("\r\n");
    sb.append("Content-Length: ").append(bodyLength()).append("\r\n");
    sb.append(extraHeaders);
    if (strictTransport) {
      sb.append("Strict-Transport-Security: max-age=31536000\r\n");
    }
    if (!keepAlive) {
      sb.append("Connection: close\r\n");
    }
    sb.append("\r\n");
    return sb.toString().getBytes(StandardCharsets.ISO_8859_1);
  }

  static String reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 400: return "Bad Request";
      case 403: return "Forbidden";
      case 404: return "Not Found";
      case 405: return "Method Not Allowed";
      case 500: return "Internal Server Error";
      case 503: return "Service Unavailable";
      default: return "Status";
    }
  }

  /** The Date header value, formatted at most once a second. */
  static final class HttpDate {
    private static final DateTimeFormatter FORMAT = DateTimeFormatter.RFC_1123_DATE_TIME;
    private static volatile long second = -1;
    private static volatile String text = "";

    private HttpDate() {}

    static String now() {
      long s = System.currentTimeMillis() / 1000;
      if (s != second) {
        text = FORMAT.format(ZonedDateTime.now(ZoneOffset.UTC));
        second = s;
      }
      return text;
    }
  }
}
