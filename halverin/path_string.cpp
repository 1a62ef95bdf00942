// SPDX-License-Identifier: Apache-2.0
// Paths from the file system as Java strings and as text in exception
// messages. A path names a file by any bytes, but the JVM's string functions
// take only modified UTF-8, which differs from UTF-8 for NUL, surrogates and
// characters beyond U+FFFF and accepts over-long forms.
#include "path_string.h"

#include <stdlib.h>
#include <string.h>

#include "java_utf8.h"

namespace halverin {

// Only text that means the same in both encodings goes through NewStringUTF;
// everything else is decoded by Java's own rules, so two different names on
// disk never become one Java string, and the string is exactly what
// new String(bytes, UTF_8) makes.
jstring new_path_string(JNIEnv* env, const char* s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  size_t len = strlen(s);
  if (utf8_same_in_modified(p, len)) return env->NewStringUTF(s);
  // One unit per byte at most; a path longer than the path buffers is rare
  // enough for the heap.
  jchar stack[kPathBufferSize];
  jchar* out = len <= (size_t)kPathBufferSize ? stack : static_cast<jchar*>(malloc(len * sizeof(jchar)));
  if (out == nullptr) return nullptr;
  size_t n = utf8_decode_java(p, len, out);
  jstring result = env->NewString(out, (jsize)n);
  if (out != stack) free(out);
  return result;
}

// Exception messages are modified UTF-8 too: a path quoted in one has every
// byte that starts no character replaced by '?'.
const char* message_path(const char* path, char (&out)[kPathBufferSize]) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(path);
  size_t len = strlen(path);
  if (utf8_same_in_modified(p, len)) return path;
  size_t n = 0;
  for (size_t i = 0, k; i < len && n < sizeof(out) - 3; i += k) {
    k = utf8_modified_char(p + i, len - i);
    if (k == 0) {
      out[n++] = '?';
      k = 1;
    } else {
      memcpy(out + n, p + i, k);
      n += k;
    }
  }
  out[n] = 0;
  return out;
}

}  // namespace halverin
