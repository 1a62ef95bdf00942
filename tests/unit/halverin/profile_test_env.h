// SPDX-License-Identifier: Apache-2.0
// JVMTI environments for the profiler tests, on the embedded JVM.
//
// An instrumented environment is a real one whose function table is replaced
// by a copy in which Allocate can be made to fail on request and calls of
// Allocate, Deallocate and DisposeEnvironment are counted. Every other
// function is the JVM's own, called with the JVM's own environment.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <string>
#include <vector>

#include "jvm.h"
#include "stack_cache.h"

namespace profile_test {

struct JvmtiCounters {
  int allocations = 0;    // Allocate calls, failed ones included
  int deallocations = 0;  // Deallocate calls with memory
  int disposed = 0;       // DisposeEnvironment calls
  int fail_at = 0;        // the Allocate call of this number (1-based) fails; 0: none
  bool fail_rest = false; // with fail_at: every later call fails as well
};

inline JvmtiCounters& counters() {
  static JvmtiCounters c;
  return c;
}

inline const jvmtiInterface_1_*& original_table() {
  static const jvmtiInterface_1_* t = nullptr;
  return t;
}

inline jvmtiError JNICALL counting_allocate(jvmtiEnv* env, jlong size, unsigned char** mem) {
  JvmtiCounters& c = counters();
  int n = ++c.allocations;
  if (c.fail_at != 0 && (n == c.fail_at || (c.fail_rest && n > c.fail_at))) {
    *mem = nullptr;
    return JVMTI_ERROR_OUT_OF_MEMORY;
  }
  return original_table()->Allocate(env, size, mem);
}

inline jvmtiError JNICALL counting_deallocate(jvmtiEnv* env, unsigned char* mem) {
  if (mem != nullptr) counters().deallocations++;
  return original_table()->Deallocate(env, mem);
}

inline jvmtiError JNICALL counting_dispose(jvmtiEnv* env) {
  counters().disposed++;
  return original_table()->DisposeEnvironment(env);
}

// Installs the counting table on `jvmti` (all environments share one table).
inline void instrument(jvmtiEnv* jvmti) {
  static jvmtiInterface_1_ table;
  if (original_table() == nullptr) {
    original_table() = jvmti->functions;
    table = *jvmti->functions;
    table.Allocate = counting_allocate;
    table.Deallocate = counting_deallocate;
    table.DisposeEnvironment = counting_dispose;
  }
  jvmti->functions = &table;
}

// Starts counting afresh; `fail_at` 0 lets every allocation succeed.
inline void reset_counters(int fail_at = 0, bool fail_rest = false) {
  counters() = JvmtiCounters();
  counters().fail_at = fail_at;
  counters().fail_rest = fail_rest;
}

// A fresh environment of the test JVM for one test, disposed at the end.
class TestJvmti {
 public:
  explicit TestJvmti(bool instrumented = true) : jvmti_(nullptr) {
    halverin_test::vm()->GetEnv(reinterpret_cast<void**>(&jvmti_), JVMTI_VERSION_1_0);
    if (jvmti_ != nullptr && instrumented) instrument(jvmti_);
    reset_counters();
  }
  ~TestJvmti() {
    reset_counters();
    if (jvmti_ != nullptr) jvmti_->DisposeEnvironment();
  }
  TestJvmti(const TestJvmti&) = delete;
  TestJvmti& operator=(const TestJvmti&) = delete;

  jvmtiEnv* get() const { return jvmti_; }
  jvmtiEnv* operator->() const { return jvmti_; }

 private:
  jvmtiEnv* jvmti_;
};

using Stack = std::vector<jmethodID>;  // frame 0 innermost

const jint kRunnable = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE;

// Records a hand-made sample of `stack` taken on the calling thread.
inline void add_stack(jvmtiEnv* jvmti, lru_cache_t* cache, const Stack& stack, jint state = kRunnable,
                      jlong weight = 1, jlocation location = 0) {
  std::vector<jvmtiFrameInfo> frames;
  for (jmethodID m : stack) frames.push_back(jvmtiFrameInfo{m, location});
  jvmtiStackInfo info{nullptr, state, frames.empty() ? nullptr : frames.data(), (jint)frames.size()};
  profile_add_stack(halverin_test::env(), jvmti, cache, &info, weight);
}

// The static method `method` "()V" of a class of the given internal name,
// defined from bytes made here when it is not loaded yet: class names no
// source file would carry, or classes the test JVM's class path lacks.
inline jmethodID method_of_new_class(const std::string& internal_name, const std::string& method = "run") {
  JNIEnv* e = halverin_test::env();
  jclass cls = e->FindClass(internal_name.c_str());
  if (cls == nullptr) {
    e->ExceptionClear();
    std::vector<unsigned char> b;
    auto u1 = [&](unsigned v) { b.push_back(static_cast<unsigned char>(v)); };
    auto u2 = [&](unsigned v) { u1(v >> 8), u1(v & 0xFF); };
    auto u4 = [&](unsigned v) { u2(v >> 16), u2(v & 0xFFFF); };
    auto utf8 = [&](const std::string& s) { u1(1), u2((unsigned)s.size()), b.insert(b.end(), s.begin(), s.end()); };
    u4(0xCAFEBABE), u2(0), u2(52);
    u2(8);  // constant pool: 7 entries
    utf8(internal_name), u1(7), u2(1), utf8("java/lang/Object"), u1(7), u2(3), utf8(method), utf8("()V"), utf8("Code");
    u2(0x0021), u2(2), u2(4), u2(0), u2(0);  // public class, this, super, no interfaces, no fields
    u2(1), u2(0x0009), u2(5), u2(6), u2(1);  // one public static method with one attribute
    u2(7), u4(13), u2(0), u2(0), u4(1), u1(0xB1), u2(0), u2(0);  // Code: return
    u2(0);
    jclass loader_cls = e->FindClass("java/lang/ClassLoader");
    jobject loader = e->CallStaticObjectMethod(
        loader_cls, e->GetStaticMethodID(loader_cls, "getSystemClassLoader", "()Ljava/lang/ClassLoader;"));
    cls = e->DefineClass(internal_name.c_str(), loader, reinterpret_cast<const jbyte*>(b.data()), (jsize)b.size());
    e->DeleteLocalRef(loader);
    e->DeleteLocalRef(loader_cls);
    if (cls == nullptr) return nullptr;
  }
  jmethodID m = e->GetStaticMethodID(cls, method.c_str(), "()V");
  e->DeleteLocalRef(cls);
  return m;
}

}  // namespace profile_test
