// Small move-only holders for JNI resources, so every early return releases
// what the call took. Each native converts its arguments first and returns at
// once when a conversion failed: the JVM's exception is then already pending.
#pragma once

#include <jni.h>
#include <string.h>

namespace halverin {

class ScopedUtfChars {
 public:
  ScopedUtfChars(JNIEnv* env, jstring s) : env_(env), s_(s), chars_(nullptr) {
    if (s != nullptr) chars_ = env->GetStringUTFChars(s, nullptr);
  }
  ~ScopedUtfChars() {
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(s_, chars_);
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

// Pinned or copied elements of a primitive array. Read-only holders release
// with JNI_ABORT so nothing is copied back.
class ScopedByteArray {
 public:
  ScopedByteArray(JNIEnv* env, jbyteArray a, bool read_only)
      : env_(env), a_(a), read_only_(read_only), p_(nullptr), len_(0) {
    if (a != nullptr) {
      len_ = env->GetArrayLength(a);
      p_ = env->GetByteArrayElements(a, nullptr);
    }
  }
  ~ScopedByteArray() {
    if (p_ != nullptr) env_->ReleaseByteArrayElements(a_, p_, read_only_ ? JNI_ABORT : 0);
  }
  ScopedByteArray(const ScopedByteArray&) = delete;
  ScopedByteArray& operator=(const ScopedByteArray&) = delete;

  jbyte* get() const { return p_; }
  jsize size() const { return len_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  JNIEnv* env_;
  jbyteArray a_;
  bool read_only_;
  jbyte* p_;
  jsize len_;
};

// Whether [offset, offset + length) lies inside an array of `size` elements,
// computed without overflow.
inline bool region_ok(jint size, jint offset, jint length) {
  return offset >= 0 && length >= 0 && offset <= size && length <= size - offset;
}

}  // namespace halverin
