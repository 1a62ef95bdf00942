// SPDX-License-Identifier: Apache-2.0
// Java's UTF-8 decoding rules, byte for byte. A malformed sequence becomes
// one U+FFFD per "malformed length" as the JDK's decoder counts it: a lead
// byte whose next byte cannot follow it is replaced alone; a three-byte
// sequence that is well shaped but names a surrogate is replaced whole; a
// sequence cut by the end of the input is replaced once.
#include "java_utf8.h"

#include <stdint.h>

namespace halverin {

namespace {

constexpr jchar kReplacement = 0xFFFD;

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// E0 must not start an over-long form (second byte 80..9F).
bool bad_second_of_3(unsigned char b1, unsigned char b2) {
  return (b1 == 0xE0 && (b2 & 0xE0) == 0x80) || !continuation(b2);
}

// F0 needs 90..BF after it (no over-long form), F4 needs 80..8F (nothing
// beyond U+10FFFF).
bool bad_second_of_4(unsigned char b1, unsigned char b2) {
  return (b1 == 0xF0 && (b2 < 0x90 || b2 > 0xBF)) || (b1 == 0xF4 && (b2 & 0xF0) != 0x80) || !continuation(b2);
}

bool is_surrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace

size_t utf8_modified_char(const unsigned char* s, size_t len) {
  if (len == 0) return 0;
  unsigned char b1 = s[0];
  if (b1 >= 0x01 && b1 <= 0x7F) return 1;
  if (b1 >= 0xC2 && b1 <= 0xDF) return len >= 2 && continuation(s[1]) ? 2 : 0;
  if (b1 >= 0xE0 && b1 <= 0xEF) {
    if (len < 3 || bad_second_of_3(b1, s[1]) || !continuation(s[2])) return 0;
    // ED A0..BF would be a surrogate.
    return b1 == 0xED && s[1] >= 0xA0 ? 0 : 3;
  }
  // NUL, a stray continuation, C0/C1 (over-long forms), or four bytes (a
  // surrogate pair in modified UTF-8).
  return 0;
}

bool utf8_same_in_modified(const unsigned char* s, size_t len) {
  for (size_t i = 0, k; i < len; i += k)
    if ((k = utf8_modified_char(s + i, len - i)) == 0) return false;
  return true;
}

size_t utf8_decode_java(const unsigned char* s, size_t len, jchar* out) {
  size_t n = 0;
  size_t i = 0;
  while (i < len) {
    unsigned char b1 = s[i++];
    size_t left = len - i;  // bytes after the lead
    if (b1 < 0x80) {
      out[n++] = b1;
    } else if (b1 >= 0xC2 && b1 <= 0xDF) {
      if (left == 0) {
        out[n++] = kReplacement;
      } else if (!continuation(s[i])) {
        out[n++] = kReplacement;  // the next byte starts afresh
      } else {
        out[n++] = (jchar)(((b1 & 0x1F) << 6) | (s[i] & 0x3F));
        i++;
      }
    } else if (b1 >= 0xE0 && b1 <= 0xEF) {
      if (left >= 2) {
        unsigned char b2 = s[i], b3 = s[i + 1];
        if (bad_second_of_3(b1, b2)) {
          out[n++] = kReplacement;
        } else if (!continuation(b3)) {
          out[n++] = kReplacement;
          i += 1;
        } else {
          uint32_t c = ((uint32_t)(b1 & 0x0F) << 12) | ((uint32_t)(b2 & 0x3F) << 6) | (b3 & 0x3F);
          out[n++] = is_surrogate(c) ? kReplacement : (jchar)c;
          i += 2;
        }
      } else if (left == 1 && bad_second_of_3(b1, s[i])) {
        out[n++] = kReplacement;
      } else {
        // Cut by the end of the input: one replacement for what is left.
        out[n++] = kReplacement;
        i = len;
      }
    } else if (b1 >= 0xF0 && b1 <= 0xF4) {
      if (left >= 3) {
        unsigned char b2 = s[i], b3 = s[i + 1], b4 = s[i + 2];
        if (bad_second_of_4(b1, b2)) {
          out[n++] = kReplacement;
        } else if (!continuation(b3)) {
          out[n++] = kReplacement;
          i += 1;
        } else if (!continuation(b4)) {
          out[n++] = kReplacement;
          i += 2;
        } else {
          uint32_t c = ((uint32_t)(b1 & 0x07) << 18) | ((uint32_t)(b2 & 0x3F) << 12) | ((uint32_t)(b3 & 0x3F) << 6) |
                       (b4 & 0x3F);
          c -= 0x10000;
          out[n++] = (jchar)(0xD800 + (c >> 10));
          out[n++] = (jchar)(0xDC00 + (c & 0x3FF));
          i += 3;
        }
      } else if (left >= 1 && bad_second_of_4(b1, s[i])) {
        out[n++] = kReplacement;
      } else {
        out[n++] = kReplacement;
        // With three bytes left the third may start afresh.
        if (left == 2 && !continuation(s[i + 1])) {
          i += 1;
        } else {
          i = len;
        }
      }
    } else {
      // A stray continuation, C0/C1 (over-long forms only) or F5..FF.
      out[n++] = kReplacement;
    }
  }
  return n;
}

}  // namespace halverin
