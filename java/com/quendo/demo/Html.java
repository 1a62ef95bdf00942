// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import com.quendo.status.Json;
import java.nio.charset.StandardCharsets;

/** Escaping for the generated pages. */
final class Html {
  private Html() {}

  static String escape(String s) {
    return Json.xml(s);
  }

  /** Percent-encodes everything but unreserved characters and '/'. */
  static String urlPath(String s) {
    StringBuilder sb = new StringBuilder();
    for (byte b : s.getBytes(StandardCharsets.UTF_8)) {
      int c = b & 0xff;
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
          || "-._~/".indexOf(c) >= 0) {
        sb.append((char) c);
      } else {
        sb.append('%').append(Character.forDigit(c >> 4, 16)).append(Character.forDigit(c & 15, 16));
      }
    }
    return sb.toString();
  }
}
