// SPDX-License-Identifier: Apache-2.0
// Internal interface of the JVMTI units: class redefinition, and the one way
// the heap dump and redefinition obtain a JVMTI environment of their own.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "platform.h"

extern "C" {
HALVERIN_API jboolean jvmti_can_reload_native(JNIEnv* env, jobject obj);
HALVERIN_API jint jvmti_reload_native(JNIEnv* env, jobject obj, jclass cl, jbyteArray buf, jint offset,
                                      jint length);
}

// Memory of the profiler's units (symbols, the stack cache, thread clocks): a
// block from JVMTI Allocate, or null when the environment reports an error or
// hands out nothing (as it does for a size of 0).
inline void* jvmti_allocate(jvmtiEnv* jvmti, jlong size) {
  unsigned char* mem = nullptr;
  if (jvmti->Allocate(size, &mem) != JVMTI_ERROR_NONE) return nullptr;
  return mem;
}

inline void jvmti_deallocate(jvmtiEnv* jvmti, void* mem) {
  if (mem != nullptr) jvmti->Deallocate(static_cast<unsigned char*>(mem));
}

namespace halverin {

// A fresh JVMTI 1.0 environment for the length of one call. Disposing of it on
// every return path drops the tags and capabilities it took, so a process that
// makes thousands of calls does not accumulate environments.
class ScopedJvmtiEnv {
 public:
  explicit ScopedJvmtiEnv(JavaVM* vm) : jvmti_(nullptr) {
    void* p = nullptr;
    if (vm != nullptr && vm->GetEnv(&p, JVMTI_VERSION_1_0) == JNI_OK) jvmti_ = static_cast<jvmtiEnv*>(p);
  }
  explicit ScopedJvmtiEnv(JNIEnv* env) : ScopedJvmtiEnv(vm_of(env)) {}
  ~ScopedJvmtiEnv() {
    if (jvmti_ != nullptr) jvmti_->DisposeEnvironment();
  }
  ScopedJvmtiEnv(const ScopedJvmtiEnv&) = delete;
  ScopedJvmtiEnv& operator=(const ScopedJvmtiEnv&) = delete;

  jvmtiEnv* get() const { return jvmti_; }
  jvmtiEnv* operator->() const { return jvmti_; }
  explicit operator bool() const { return jvmti_ != nullptr; }

 private:
  static JavaVM* vm_of(JNIEnv* env) {
    JavaVM* vm = nullptr;
    if (env == nullptr || env->GetJavaVM(&vm) != JNI_OK) return nullptr;
    return vm;
  }
  jvmtiEnv* jvmti_;
};

// The one JVMTI environment that lives as long as the process, for what a
// per-call environment cannot hold: event callbacks (the allocation profile)
// and the capabilities that sampling CPU time and allocations need. Taken on
// first use; null when the VM gives no environment.
jvmtiEnv* lasting_jvmti(JNIEnv* env);

}  // namespace halverin
