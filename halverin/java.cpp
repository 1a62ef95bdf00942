// SPDX-License-Identifier: Apache-2.0
// Error reporting to Java and copies across the JNI boundary.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "com_quendo_jni_IoResult.h"
#include "halverin_os.h"
#include "jni_util.h"

// The operations' result codes are Java's table; a code changed on one side
// fails the build of the other.
static_assert(CONN_FAIL == com_quendo_jni_IoResult_FAIL, "result codes as IoResult declares them");
static_assert(CONN_INTERRUPT == com_quendo_jni_IoResult_INTERRUPTED, "result codes as IoResult declares them");
static_assert(CONN_RESET == com_quendo_jni_IoResult_RESET, "result codes as IoResult declares them");
static_assert(CONN_TIMEOUT == com_quendo_jni_IoResult_TIMEOUT, "result codes as IoResult declares them");
static_assert(com_quendo_jni_IoResult_WANT_READ < CONN_TIMEOUT && com_quendo_jni_IoResult_WANT_WRITE < CONN_TIMEOUT &&
                  com_quendo_jni_IoResult_EOF < CONN_TIMEOUT,
              "the codes of the transfers that never wait stay apart from the operations' codes");

namespace {

// The JVM that loaded this library. An environment belongs to one thread, so
// none is ever kept in a shared record: a call that must raise an exception
// takes the environment of the thread it runs on from here.
JavaVM* g_vm = nullptr;

// The capture in force on this thread, if any.
thread_local halverin::ExceptionCapture* t_capture = nullptr;

}  // namespace

namespace halverin {

void remember_vm(JavaVM* vm) { __atomic_store_n(&g_vm, vm, __ATOMIC_RELEASE); }

JNIEnv* thread_env() {
  JavaVM* vm = __atomic_load_n(&g_vm, __ATOMIC_ACQUIRE);
  void* env = nullptr;
  if (vm == nullptr || vm->GetEnv(&env, JNI_VERSION_1_8) != JNI_OK) return nullptr;
  return static_cast<JNIEnv*>(env);
}

int raise_write_result(JNIEnv* env, int code, int fd, int error) {
  if (env == nullptr) return code;
  if (code == CONN_TIMEOUT)
    halverin_printf_exception(env, "com/quendo/vfs/ClientDisconnectException", "timeout fd=%d errno=%d\n", fd, error);
  else if (code == CONN_RESET)
    halverin_printf_exception(env, "com/quendo/vfs/ClientDisconnectException", "Client disconnect fd=%d errno=%d\n", fd,
                              error);
  return code;
}

ExceptionCapture::ExceptionCapture() : noted_(nullptr) {
  raised_[0] = 0;
  t_capture = this;
}

ExceptionCapture::~ExceptionCapture() { t_capture = nullptr; }

const char* ExceptionCapture::text() const { return raised_[0] != 0 ? raised_ : noted_; }

void ExceptionCapture::note(const char* text) {
  if (t_capture != nullptr && t_capture->noted_ == nullptr) t_capture->noted_ = text;
}

bool ExceptionCapture::keep(const char* message) {
  ExceptionCapture* c = t_capture;
  if (c == nullptr) return false;
  if (c->raised_[0] != 0) return true;
  size_t n = 0;
  for (; message[n] != 0 && n + 1 < sizeof(c->raised_); n++) {
    unsigned char b = (unsigned char)message[n];
    c->raised_[n] = b < 0x80 ? (char)b : '?';
  }
  // A message of nothing still counts as raised.
  if (n == 0) c->raised_[n++] = '?';
  c->raised_[n] = 0;
  return true;
}

}  // namespace halverin

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  halverin::remember_vm(vm);
  return JNI_VERSION_1_8;
}

void halverin_throw_exception(JNIEnv* env, const char* cl, const char* buf) {
  if (halverin::ExceptionCapture::keep(buf)) return;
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
  if (env == nullptr || buflen <= 0) return buf;
  long n = halverin::copy_utf(env, jaddr, buf, (size_t)buflen);
  // The rest of the buffer is cleared, as strncpy leaves it.
  if (n >= 0 && n < buflen) memset(buf + n, 0, (size_t)(buflen - n));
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
