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

// The virtual threads mounted on the threads of one sample, and their stacks.
class MountedVthreads {
 public:
  // Looks at each of the `count` sampled threads (null entries are skipped)
  // and takes the stacks of the virtual threads mounted on them, each cut to
  // `max_depth` frames, in one JVMTI call.
  MountedVthreads(JNIEnv* env, jvmtiEnv* jvmti, const jvmtiStackInfo* threads, jint count, jint max_depth);
  ~MountedVthreads();
  MountedVthreads(const MountedVthreads&) = delete;
  MountedVthreads& operator=(const MountedVthreads&) = delete;

  // The stack of the virtual thread mounted on sampled thread `i`, or null
  // when none was (or its stack could not be had).
  jvmtiStackInfo* on(jint i) const;

  // How many were found.
  jint count() const { return found_; }

 private:
  JNIEnv* env_;
  jvmtiEnv* jvmti_;
  jint* index_ = nullptr;         // per sampled thread: its entry in stacks_, or -1
  jthread* vthreads_ = nullptr;   // local references, one per entry
  jvmtiStackInfo* stacks_ = nullptr;
  jint found_ = 0;
};

// Whether this JVM has virtual threads whose carriers can be read (JDK 21+).
bool vthreads_supported(JNIEnv* env, jvmtiEnv* jvmti);
