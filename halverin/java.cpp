// Error reporting to Java and copies across the JNI boundary.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "halverin_os.h"

extern "C" {

void halverin_throw_exception(JNIEnv* env, const char* cl, const char* buf) {
  if (env != nullptr && !env->ExceptionCheck()) {
    jclass c = env->FindClass(cl);
    // A failed lookup leaves NoClassDefFoundError pending; that one wins.
    if (c != nullptr && !env->ExceptionCheck()) {
      env->ThrowNew(c, buf);
      env->DeleteLocalRef(c);
      return;
    }
  }
  fprintf(stderr, "%s\n", buf);
}

void halverin_printf_exception(JNIEnv* env, const char* cl, const char* fmt, ...) {
  char buf[8192];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf cuts longer messages at 8191 characters.
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  halverin_throw_exception(env, cl, buf);
}

char* halverin_get_utf(JNIEnv* env, jstring jaddr, char* buf, int buflen) {
  if (env == nullptr || jaddr == nullptr || buf == nullptr || buflen <= 0) return buf;
  const char* utf = env->GetStringUTFChars(jaddr, nullptr);
  if (utf == nullptr) return buf;
  strncpy(buf, utf, (size_t)buflen);
  buf[buflen - 1] = 0;
  env->ReleaseStringUTFChars(jaddr, utf);
  return buf;
}

int halverin_get_byte_array_region(JNIEnv* env, jbyteArray buf, jint offset, jint sublen, char* c_buf) {
  env->GetByteArrayRegion(buf, offset, sublen, reinterpret_cast<jbyte*>(c_buf));
  return 1;
}

int halverin_set_byte_array_region(JNIEnv* env, jbyteArray j_buf, jint offset, jint sublen, char* c_buf) {
  env->SetByteArrayRegion(j_buf, offset, sublen, reinterpret_cast<const jbyte*>(c_buf));
  return 1;
}

}  // extern "C"
