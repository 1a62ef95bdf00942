// SPDX-License-Identifier: Apache-2.0
// The bounded copies of Java strings and arrays declared in jni_util.h.
#include "jni_util.h"

#include <stdlib.h>

namespace halverin {

long copy_utf(JNIEnv* env, jstring s, char* buf, size_t size) {
  if (s == nullptr || buf == nullptr || size == 0) return -1;
  ScopedUtfChars chars(env, s);
  if (!chars) return -1;
  size_t len = chars.size();
  // One byte is kept for the terminator: with size 8, a 7-byte text fits whole and a 10-byte text
  // is cut to 7.
  size_t n = len < size ? len : size - 1;
  memcpy(buf, chars.c_str(), n);
  buf[n] = 0;
  // Returning the uncut length lets copy_utf_refuse detect a cut.
  return (long)len;
}

char* copy_utf_dup(JNIEnv* env, jstring s, size_t max_len) {
  ScopedUtfChars chars(env, s);
  if (!chars) return nullptr;
  size_t len = chars.size();
  size_t n = len < max_len ? len : max_len;
  // The extra byte holds the terminator; the caller must free the copy.
  char* copy = static_cast<char*>(malloc(n + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, chars.c_str(), n);
  copy[n] = 0;
  return copy;
}

bool copy_from_array(JNIEnv* env, jbyteArray a, jint offset, jint n, char* dst) {
  env->GetByteArrayRegion(a, offset, n, reinterpret_cast<jbyte*>(dst));
  return !env->ExceptionCheck();
}

}  // namespace halverin
