// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

/** The answers of one connection's pipelined requests, gathered for one write. */
final class Gathered {
  final byte[] buf;
  int len;

  Gathered(int capacity) {
    buf = new byte[capacity];
  }

  /** Appends an answer's head and the first {@code bodyLen} bytes of its body; the caller made room. */
  void append(byte[] head, byte[] body, int bodyLen) {
    System.arraycopy(head, 0, buf, len, head.length);
    len += head.length;
    if (bodyLen > 0) {
      System.arraycopy(body, 0, buf, len, bodyLen);
      len += bodyLen;
    }
  }
}
