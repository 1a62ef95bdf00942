// Small move-only holders for JNI resources, so every early return releases
// what the call took, and the one bounded copy of a Java string. Each native
// converts its arguments first and returns at once when a conversion failed:
// the JVM's exception is then already pending.
#pragma once

#include <jni.h>
#include <stddef.h>
#include <string.h>

namespace halverin {

// The JVM of the process, remembered by JNI_OnLoad (or by a host that loads
// the library itself, such as the unit tests' embedded JVM).
void remember_vm(JavaVM* vm);
// The environment of the calling thread, or null when the thread is not
// attached to the JVM (or no JVM is known). The one way code below the JNI
// entry points gets an environment to raise an exception on.
JNIEnv* thread_env();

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

}  // namespace halverin
