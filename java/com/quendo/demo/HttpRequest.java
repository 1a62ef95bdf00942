// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import java.nio.charset.StandardCharsets;
import java.util.Locale;

/**
 * One parsed HTTP/1.x request head. {@link #parse} works on the bytes a
 * connection has buffered so far and tells whether a whole head is there, so
 * the same parser serves every transport and handles pipelined requests.
 */
final class HttpRequest {
  /** Longest request head accepted; a longer one is refused with 400. */
  static final int MAX_HEAD = 16384;

  final String method;
  final String target;
  /** Decoded path of the target, without the query. */
  final String path;
  final String query;
  /** 0 for HTTP/1.0, 1 for HTTP/1.1. */
  final int minorVersion;
  final boolean keepAlive;
  final String host;
  /** Declared body length; -1 when the request carries a chunked body. */
  final long contentLength;
  /** Bytes of the buffer taken by the head. */
  final int headLength;

  private HttpRequest(String method, String target, String path, String query, int minorVersion,
      boolean keepAlive, String host, long contentLength, int headLength) {
    this.method = method;
    this.target = target;
    this.path = path;
    this.query = query;
    this.minorVersion = minorVersion;
    this.keepAlive = keepAlive;
    this.host = host;
    this.contentLength = contentLength;
    this.headLength = headLength;
  }

  /** A request the server cannot understand; the connection is closed after the answer. */
  static final class BadRequest extends Exception {
    BadRequest(String why) {
      super(why, null, false, false);
    }
  }

  /**
   * Parses the head at the start of {@code buf[off, off+len)}. Returns null when
   * the head is not complete yet; throws {@link BadRequest} when it is malformed
   * or longer than {@link #MAX_HEAD}.
   */
  static HttpRequest parse(byte[] buf, int off, int len) throws BadRequest {
    int end = headEnd(buf, off, len);
    if (end < 0) {
      if (len >= MAX_HEAD) {
        throw new BadRequest("request head too long");
      }
      return null;
    }
    if (end - off > MAX_HEAD) {
      throw new BadRequest("request head too long");
    }
    int pos = off;
    // A client may send empty lines before the request line.
    while (pos < end && (buf[pos] == '\r' || buf[pos] == '\n')) {
      pos++;
    }
    int lineEnd = lineEnd(buf, pos, end);
    String requestLine = ascii(buf, pos, trimCr(buf, pos, lineEnd));
    int sp1 = requestLine.indexOf(' ');
    int sp2 = sp1 < 0 ? -1 : requestLine.indexOf(' ', sp1 + 1);
    if (sp2 < 0 || requestLine.indexOf(' ', sp2 + 1) >= 0) {
      throw new BadRequest("malformed request line");
    }
    String method = requestLine.substring(0, sp1);
    String target = requestLine.substring(sp1 + 1, sp2);
    String version = requestLine.substring(sp2 + 1);
    if (method.isEmpty() || !isToken(method)) {
      throw new BadRequest("malformed method");
    }
    int minor;
    if (version.equals("HTTP/1.1")) {
      minor = 1;
    } else if (version.equals("HTTP/1.0")) {
      minor = 0;
    } else {
      throw new BadRequest("unsupported protocol version");
    }
    String connection = null;
    String host = null;
    long contentLength = 0;
    boolean sawLength = false;
    boolean chunked = false;
    pos = lineEnd + 1;
    while (pos < end) {
      int le = lineEnd(buf, pos, end);
      int stop = trimCr(buf, pos, le);
      if (stop == pos) {
        break;
      }
      int colon = -1;
      for (int i = pos; i < stop; i++) {
        if (buf[i] == ':') {
          colon = i;
          break;
        }
      }
      if (colon <= pos) {
        throw new BadRequest("malformed header line");
      }
      String name = ascii(buf, pos, colon);
      if (!isToken(name)) {
        // Also refuses white space before the colon and obsolete line folding.
        throw new BadRequest("malformed header name");
      }
      String value = ascii(buf, colon + 1, stop).trim();
      switch (name.toLowerCase(Locale.ROOT)) {
        case "connection":
          connection = connection == null ? value : connection + "," + value;
          break;
        case "host":
          if (host != null) {
            throw new BadRequest("more than one Host header");
          }
          host = value;
          break;
        case "content-length":
          long n = parseLength(value);
          if (sawLength && n != contentLength) {
            throw new BadRequest("conflicting Content-Length");
          }
          sawLength = true;
          contentLength = n;
          break;
        case "transfer-encoding":
          chunked = true;
          break;
        default:
          break;
      }
      pos = le + 1;
    }
    if (minor == 1 && host == null) {
      throw new BadRequest("missing Host header");
    }
    if (chunked && sawLength) {
      throw new BadRequest("both Content-Length and Transfer-Encoding");
    }
    boolean keepAlive = minor == 1
        ? !hasToken(connection, "close")
        : hasToken(connection, "keep-alive");
    String rawPath = target;
    String query = null;
    if (!target.startsWith("/")) {
      throw new BadRequest("request target must be an absolute path");
    }
    int q = target.indexOf('?');
    if (q >= 0) {
      rawPath = target.substring(0, q);
      query = target.substring(q + 1);
    }
    String path = percentDecode(rawPath);
    return new HttpRequest(method, target, path, query, minor, keepAlive, host,
        chunked ? -1 : contentLength, end - off);
  }

  /** Index just past the blank line ending the head, or -1. Bare LF line ends are accepted. */
  private static int headEnd(byte[] b, int off, int len) {
    int limit = off + len;
    for (int i = off; i < limit; i++) {
      if (b[i] != '\n') {
        continue;
      }
      if (i + 1 < limit && b[i + 1] == '\n') {
        return i + 2;
      }
      if (i + 2 < limit && b[i + 1] == '\r' && b[i + 2] == '\n') {
        return i + 3;
      }
    }
    return -1;
  }

  private static int lineEnd(byte[] b, int from, int end) {
    for (int i = from; i < end; i++) {
      if (b[i] == '\n') {
        return i;
      }
    }
    return end;
  }

  private static int trimCr(byte[] b, int from, int lineEnd) {
    return lineEnd > from && b[lineEnd - 1] == '\r' ? lineEnd - 1 : lineEnd;
  }

  private static String ascii(byte[] b, int from, int to) {
    return new String(b, from, to - from, StandardCharsets.ISO_8859_1);
  }

  private static boolean isToken(String s) {
    for (int i = 0; i < s.length(); i++) {
      char c = s.charAt(i);
      if (c <= ' ' || c >= 127 || "()<>@,;:\\\"/[]?={}".indexOf(c) >= 0) {
        return false;
      }
    }
    return !s.isEmpty();
  }

  private static long parseLength(String v) throws BadRequest {
    if (v.isEmpty() || v.length() > 18) {
      throw new BadRequest("bad Content-Length");
    }
    long n = 0;
    for (int i = 0; i < v.length(); i++) {
      char c = v.charAt(i);
      if (c < '0' || c > '9') {
        throw new BadRequest("bad Content-Length");
      }
      n = n * 10 + (c - '0');
    }
    return n;
  }

  private static boolean hasToken(String list, String token) {
    if (list == null) {
      return false;
    }
    for (String t : list.split(",")) {
      if (t.trim().equalsIgnoreCase(token)) {
        return true;
      }
    }
    return false;
  }

  /** Decodes %XX escapes as UTF-8; a broken escape or a NUL is a bad request. */
  static String percentDecode(String s) throws BadRequest {
    if (s.indexOf('%') < 0) {
      if (s.indexOf('\0') >= 0) {
        throw new BadRequest("NUL in path");
      }
      return s;
    }
    byte[] out = new byte[s.length()];
    int n = 0;
    for (int i = 0; i < s.length(); i++) {
      char c = s.charAt(i);
      if (c == '%') {
        if (i + 2 >= s.length()) {
          throw new BadRequest("broken percent escape");
        }
        int hi = Character.digit(s.charAt(i + 1), 16);
        int lo = Character.digit(s.charAt(i + 2), 16);
        if (hi < 0 || lo < 0) {
          throw new BadRequest("broken percent escape");
        }
        int v = hi * 16 + lo;
        if (v == 0) {
          throw new BadRequest("NUL in path");
        }
        out[n++] = (byte) v;
        i += 2;
      } else {
        out[n++] = (byte) c;
      }
    }
    return new String(out, 0, n, StandardCharsets.UTF_8);
  }
}
