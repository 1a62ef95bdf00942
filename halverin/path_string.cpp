// Paths from the file system as Java strings and as text in exception
// messages. A path names a file by any bytes, but the JVM's string functions
// take only modified UTF-8.
#include "path_string.h"

#include <stdint.h>
#include <string.h>

namespace halverin {

namespace {

inline bool utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the modified UTF-8 sequence (the JVM's string encoding) starting
// at p, or 0 when none does. p is NUL-terminated, which stops every look-ahead.
int mutf8_seq(const unsigned char* p) {
  unsigned b = p[0];
  if (b < 0x80) return 1;
  if (b == 0xC0) return p[1] == 0x80 ? 2 : 0;  // the two-byte NUL
  if (b >= 0xC2 && b <= 0xDF) return utf8_continuation(p[1]) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!utf8_continuation(p[1]) || !utf8_continuation(p[2]) || (b == 0xE0 && p[1] < 0xA0)) return 0;
    return 3;
  }
  return 0;
}

// A four-byte UTF-8 sequence (a character beyond U+FFFF), or 0.
int utf8_seq4(const unsigned char* p, uint32_t* cp) {
  unsigned b = p[0];
  if (b < 0xF0 || b > 0xF4 || !utf8_continuation(p[1]) || !utf8_continuation(p[2]) || !utf8_continuation(p[3]))
    return 0;
  if ((b == 0xF0 && p[1] < 0x90) || (b == 0xF4 && p[1] > 0x8F)) return 0;
  *cp = ((b & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  return 4;
}

// How many bytes one U+FFFD stands for where no character starts: the longest
// beginning of a UTF-8 sequence there, or one byte (the decoder of the Java
// platform counts the same way).
int malformed_length(const unsigned char* p) {
  unsigned b = p[0], lo = 0x80, hi = 0xBF;
  int len;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (p[1] < lo || p[1] > hi) return 1;
  int k = 2;
  while (k < len - 1 && utf8_continuation(p[k])) k++;
  return k;
}

bool is_mutf8(const char* s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  for (int k; *p != 0; p += k)
    if ((k = mutf8_seq(p)) == 0) return false;
  return true;
}

}  // namespace

// A path names a file by any bytes, but NewStringUTF accepts only modified
// UTF-8. Valid text goes through it unchanged; other bytes are decoded as
// UTF-8 (so a character beyond U+FFFF becomes its surrogate pair) and every
// malformed stretch becomes U+FFFD, as new String(bytes, UTF_8) has them.
jstring new_path_string(JNIEnv* env, const char* s) {
  if (is_mutf8(s)) return env->NewStringUTF(s);
  jchar out[kPathBufferSize];
  jsize n = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  for (int k; *p != 0 && n < kPathBufferSize - 1; p += k) {
    uint32_t cp;
    k = mutf8_seq(p);
    if (k == 1) {
      out[n++] = p[0];
    } else if (k == 2) {
      out[n++] = (jchar)(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
    } else if (k == 3) {
      out[n++] = (jchar)(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
    } else if ((k = utf8_seq4(p, &cp)) != 0) {
      out[n++] = (jchar)(0xD800 + ((cp - 0x10000) >> 10));
      out[n++] = (jchar)(0xDC00 + (cp & 0x3FF));
    } else {
      out[n++] = 0xFFFD;
      k = malformed_length(p);
    }
  }
  return env->NewString(out, n);
}

// Exception messages are modified UTF-8 too: a path quoted in one has every
// byte that starts no character replaced by '?'.
const char* message_path(const char* path, char (&out)[kPathBufferSize]) {
  if (is_mutf8(path)) return path;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(path);
  size_t n = 0;
  for (int k; *p != 0 && n < sizeof(out) - 3; p += k) {
    k = mutf8_seq(p);
    if (k == 0) {
      out[n++] = '?';
      k = 1;
    } else {
      memcpy(out + n, p, (size_t)k);
      n += (size_t)k;
    }
  }
  out[n] = 0;
  return out;
}

}  // namespace halverin
