// SPDX-License-Identifier: Apache-2.0
// Small move-only holders for JNI resources, so every early return releases
// what the call took, and the one bounded copy of a Java string. Each native
// converts its arguments first and returns at once when a conversion failed:
// the JVM's exception is then already pending.
#pragma once

#include <jni.h>
#include <stddef.h>
#include <string.h>

#include "halverin_os.h"

namespace halverin {

// The JVM of the process, remembered by JNI_OnLoad (or by a host that loads
// the library itself, such as the unit tests' embedded JVM).
void remember_vm(JavaVM* vm);
// The environment of the calling thread, or null when the thread is not
// attached to the JVM (or no JVM is known). The one way code below the JNI
// entry points gets an environment to raise an exception on.
JNIEnv* thread_env();

// ---- result codes and the exceptions that go with them
//
// A native reports a failure once: by its result code (IoResult's table) or
// by one exception. The one place where a code also carries an exception is
// the write operation of a connection, whose contract raises on the caller's
// thread as it returns: a timeout (CONN_TIMEOUT) or a peer that is gone
// (CONN_RESET) raise ClientDisconnectException naming the descriptor and the
// error number; no other code raises. Nothing is raised without `env`.
// Returns `code`.
int raise_write_result(JNIEnv* env, int code, int fd, int error);

// For a native that reports a failure by its result alone and keeps the
// reason for a later call: while a capture lives on a thread, what code below
// raises on that thread through halverin_throw_exception or
// halverin_printf_exception is kept here instead of being thrown (the first
// one; later ones are dropped). Captures do not nest.
class ExceptionCapture {
 public:
  ExceptionCapture();
  ~ExceptionCapture();
  ExceptionCapture(const ExceptionCapture&) = delete;
  ExceptionCapture& operator=(const ExceptionCapture&) = delete;

  // The message of the exception kept, else the text of the first note, else
  // null. Bytes outside ASCII are kept as '?', so the text is always valid
  // modified UTF-8.
  const char* text() const;

  // Notes why something failed without an exception (a peer that left): the
  // capture's text when nothing is raised. No effect without a capture on
  // the calling thread. `text` must outlive the capture (a literal).
  static void note(const char* text);
  // Keeps the message of an exception raised under this thread's capture;
  // false when the thread has none (the exception is then thrown).
  static bool keep(const char* message);

 private:
  char raised_[1024];
  const char* noted_;
};

class ScopedUtfChars {
 public:
  ScopedUtfChars(JNIEnv* env, jstring s) : env_(env), s_(s), chars_(nullptr) {
    if (s != nullptr) chars_ = env->GetStringUTFChars(s, nullptr);
  }
  ~ScopedUtfChars() {
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(s_, chars_);
  }
  ScopedUtfChars(ScopedUtfChars&& other) noexcept : env_(other.env_), s_(other.s_), chars_(other.chars_) {
    other.chars_ = nullptr;
  }
  ScopedUtfChars(const ScopedUtfChars&) = delete;
  ScopedUtfChars& operator=(const ScopedUtfChars&) = delete;

  const char* c_str() const { return chars_; }
  explicit operator bool() const { return chars_ != nullptr; }
  size_t size() const { return chars_ ? strlen(chars_) : 0; }

 private:
  JNIEnv* env_;
  jstring s_;
  const char* chars_;
};

template <typename T>
class ScopedLocalRef {
 public:
  ScopedLocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
  ~ScopedLocalRef() {
    if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
  }
  ScopedLocalRef(ScopedLocalRef&& other) noexcept : env_(other.env_), ref_(other.release()) {}
  ScopedLocalRef(const ScopedLocalRef&) = delete;
  ScopedLocalRef& operator=(const ScopedLocalRef&) = delete;

  T get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  T release() {
    T r = ref_;
    ref_ = nullptr;
    return r;
  }

 private:
  JNIEnv* env_;
  T ref_;
};

// The Get/Release pair of each primitive array type.
template <typename E>
struct ArrayAccess;

#define HALVERIN_ARRAY_ACCESS(E, A, Name)                                                            \
  template <>                                                                                        \
  struct ArrayAccess<E> {                                                                            \
    using array_type = A;                                                                            \
    static E* get(JNIEnv* env, A a) { return env->Get##Name##ArrayElements(a, nullptr); }            \
    static void release(JNIEnv* env, A a, E* p, jint mode) { env->Release##Name##ArrayElements(a, p, mode); } \
  };
HALVERIN_ARRAY_ACCESS(jboolean, jbooleanArray, Boolean)
HALVERIN_ARRAY_ACCESS(jbyte, jbyteArray, Byte)
HALVERIN_ARRAY_ACCESS(jchar, jcharArray, Char)
HALVERIN_ARRAY_ACCESS(jshort, jshortArray, Short)
HALVERIN_ARRAY_ACCESS(jint, jintArray, Int)
HALVERIN_ARRAY_ACCESS(jlong, jlongArray, Long)
HALVERIN_ARRAY_ACCESS(jfloat, jfloatArray, Float)
HALVERIN_ARRAY_ACCESS(jdouble, jdoubleArray, Double)
#undef HALVERIN_ARRAY_ACCESS

// Pinned or copied elements of a primitive array. Read-only holders release
// with JNI_ABORT so nothing is copied back.
template <typename E>
class ScopedArray {
 public:
  using array_type = typename ArrayAccess<E>::array_type;

  ScopedArray(JNIEnv* env, array_type a, bool read_only)
      : env_(env), a_(a), read_only_(read_only), p_(nullptr), len_(0) {
    if (a != nullptr) {
      len_ = env->GetArrayLength(a);
      p_ = ArrayAccess<E>::get(env, a);
    }
  }
  ~ScopedArray() {
    if (p_ != nullptr) ArrayAccess<E>::release(env_, a_, p_, read_only_ ? JNI_ABORT : 0);
  }
  ScopedArray(ScopedArray&& other) noexcept
      : env_(other.env_), a_(other.a_), read_only_(other.read_only_), p_(other.p_), len_(other.len_) {
    other.p_ = nullptr;
  }
  ScopedArray(const ScopedArray&) = delete;
  ScopedArray& operator=(const ScopedArray&) = delete;

  E* get() const { return p_; }
  jsize size() const { return len_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  JNIEnv* env_;
  array_type a_;
  bool read_only_;
  E* p_;
  jsize len_;
};

using ScopedByteArray = ScopedArray<jbyte>;
using ScopedLongArray = ScopedArray<jlong>;

// Whether [offset, offset + length) lies inside an array of `size` elements,
// computed without overflow.
inline bool region_ok(jint size, jint offset, jint length) {
  return offset >= 0 && length >= 0 && offset <= size && length <= size - offset;
}

// ---- the bounded copy of a Java string

// Copies the modified UTF-8 of `s` into `buf`, which has room for `size`
// bytes with the terminator, cutting a longer text to `size - 1` bytes.
// Returns the text's full length, or -1 when `s` is null or its characters
// cannot be had (the JVM's error is then pending); `buf` is then untouched.
long copy_utf(JNIEnv* env, jstring s, char* buf, size_t size);

// The copy for texts that may be shortened (messages, descriptions).
inline bool copy_utf_cut(JNIEnv* env, jstring s, char* buf, size_t size) {
  return copy_utf(env, s, buf, size) >= 0;
}

// The copy for texts that name something (a path, a user, a file): one that
// does not fit is refused, since a cut name could name something else.
inline bool copy_utf_refuse(JNIEnv* env, jstring s, char* buf, size_t size) {
  long n = copy_utf(env, s, buf, size);
  return n >= 0 && (size_t)n < size;
}

template <size_t N>
bool copy_utf_cut(JNIEnv* env, jstring s, char (&buf)[N]) {
  return copy_utf_cut(env, s, buf, N);
}

template <size_t N>
bool copy_utf_refuse(JNIEnv* env, jstring s, char (&buf)[N]) {
  return copy_utf_refuse(env, s, buf, N);
}

// A heap copy (malloc) of the text of `s` cut to `max_len` bytes; null when
// `s` is null, its characters cannot be had, or memory ran out.
char* copy_utf_dup(JNIEnv* env, jstring s, size_t max_len);

// ---- a range of a Java array through a stack buffer
//
// Small arrays are copied with GetByteArrayRegion rather than pinned: a pin
// may stop the collector for as long as a socket waits.

// How a pass that took fewer bytes than it was offered is followed.
enum class ShortPass {
  kResume,  // offer the rest again, from the first byte not taken (a write that waits)
  kStop,    // end there: the receiver is full (a write that never waits)
};

// What moving a range came to: `moved` bytes were taken; `code` is the
// negative result code that ended the move early, or 0.
struct ArrayMove {
  int moved;
  int code;
};

// Copies [offset, offset + n) of a Java array into `dst`; false when the copy
// failed (a region outside the array, whose exception is then pending).
bool copy_from_array(JNIEnv* env, jbyteArray a, jint offset, jint n, char* dst);

// Moves [offset, offset + length) of a Java array through `chunk`, which holds
// `room` bytes: each pass copies the next bytes not yet taken into the chunk
// and offers them to `take(chunk, n)`, which returns how many it took (at most
// n) or a negative result code that ends the move. Passes go on while more
// than `keep` bytes are left; those are left to the caller. A failed copy ends
// the move with CONN_FAIL, and so does a pass that takes nothing under
// kResume, which would otherwise never end.
template <typename Take>
ArrayMove move_array(JNIEnv* env, jbyteArray a, jint offset, jint length, char* chunk, int room, ShortPass mode,
                     Take&& take, jint keep = 0) {
  ArrayMove m{0, 0};
  while (length - m.moved > keep) {
    int n = length - m.moved < room ? length - m.moved : room;
    if (!copy_from_array(env, a, offset + m.moved, n, chunk)) {
      m.code = CONN_FAIL;
      break;
    }
    int r = take(chunk, n);
    if (r < 0 || (r == 0 && mode == ShortPass::kResume)) {
      m.code = r < 0 ? r : CONN_FAIL;
      break;
    }
    m.moved += r < n ? r : n;
    if (r < n && mode == ShortPass::kStop) break;
  }
  return m;
}

}  // namespace halverin
