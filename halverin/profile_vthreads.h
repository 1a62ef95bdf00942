// SPDX-License-Identifier: Apache-2.0
// The virtual threads a sample of all threads sees through their carriers.
// JVMTI lists platform threads only, and a carrier's own stack ends where the
// mounted virtual thread's frames begin (the continuation's entry), so the
// work a virtual thread does appears nowhere in it. The carrier names its
// innermost mounted continuation, and a virtual thread's continuation names
// its thread: from there the virtual thread's own stack is one JVMTI call
// away. Only mounted virtual threads are found, one per carrier at most, so a
// sample's cost follows the number of carriers, not of virtual threads alive.
// On a JVM without virtual threads (before 21) nothing is found and nothing
// is looked up after the first call.
#pragma once

#include <jni.h>
#include <jvmti.h>

// The stacks of one sample of all threads: every platform thread's and, on a
// JVM with virtual threads, the stack of the virtual thread each carrier
// runs. The references and buffers it holds are released with it.
class SampleStacks {
 public:
  // Each stack is cut to `max_depth` innermost frames.
  SampleStacks(JNIEnv* env, jvmtiEnv* jvmti, jint max_depth);
  ~SampleStacks();
  SampleStacks(const SampleStacks&) = delete;
  SampleStacks& operator=(const SampleStacks&) = delete;

  // False when the stacks could not be had: the sample records nothing.
  bool ok() const { return ok_; }
  // The platform threads sampled.
  jint count() const { return count_; }
  jvmtiStackInfo& thread(jint i) { return stacks_[i]; }
  // The stack of the virtual thread that platform thread `i` runs, or null
  // when it runs none (or the thread ended before its stack was taken).
  jvmtiStackInfo* mounted(jint i) const;
  // How many virtual threads were found mounted.
  jint mounted_count() const { return found_; }

 private:
  bool all_stacks(jint max_depth);
  void with_vthreads(jint max_depth);

  JNIEnv* env_;
  jvmtiEnv* jvmti_;
  bool ok_ = true;
  jint count_ = 0;                     // platform threads
  jvmtiStackInfo* stacks_ = nullptr;   // their stacks
  jint found_ = 0;                     // mounted virtual threads
  jthread* list_ = nullptr;            // the virtual threads (local references)
  jint* index_ = nullptr;              // per platform thread: its virtual thread's entry, or -1
  jvmtiStackInfo* vstacks_ = nullptr;  // the virtual threads' stacks, in list_'s order
};

// Whether this JVM has virtual threads whose carriers can be read (JDK 21+).
bool vthreads_supported(JNIEnv* env, jvmtiEnv* jvmti);
