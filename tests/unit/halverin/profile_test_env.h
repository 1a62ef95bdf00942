// JVMTI environments for the profiler tests, on the embedded JVM.
//
// An instrumented environment is a real one whose function table is replaced
// by a copy in which Allocate can be made to fail on request and calls of
// Allocate, Deallocate and DisposeEnvironment are counted. Every other
// function is the JVM's own, called with the JVM's own environment.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "jvm.h"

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

}  // namespace profile_test
