// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

/** The answers of one connection's pipelined requests, gathered for one write. */
final class Gathered {
  final byte[] buf;
  int len;

  Gathered(int capacity) {
    buf = new byte[capacity];
  }
}
