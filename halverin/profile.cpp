// SPDX-License-Identifier: Apache-2.0
// Unit profile of libhalverin: the Java entry points of the sampling profiler.
#include <stdint.h>

#include <mutex>

#include "com_quendo_profile_ProProfileEntry.h"
#include "com_quendo_profile_Profile.h"
#include "jni_jvmti.h"
#include "jni_util.h"
#include "profile_vthreads.h"
#include "stack_cache.h"
#include "thread_clock.h"

// The thread-state bits the Java side tests on exported entries.
static_assert(com_quendo_profile_ProProfileEntry_STATE_ALIVE == JVMTI_THREAD_STATE_ALIVE, "state bits");
static_assert(com_quendo_profile_ProProfileEntry_STATE_TERMINATED == JVMTI_THREAD_STATE_TERMINATED, "state bits");
static_assert(com_quendo_profile_ProProfileEntry_STATE_RUNNABLE == JVMTI_THREAD_STATE_RUNNABLE, "state bits");
static_assert(com_quendo_profile_ProProfileEntry_STATE_WAITING_INDEFINITELY ==
                  JVMTI_THREAD_STATE_WAITING_INDEFINITELY, "state bits");
static_assert(com_quendo_profile_ProProfileEntry_STATE_WAITING_WITH_TIMEOUT ==
                  JVMTI_THREAD_STATE_WAITING_WITH_TIMEOUT, "state bits");
static_assert(com_quendo_profile_ProProfileEntry_STATE_SLEEPING == JVMTI_THREAD_STATE_SLEEPING, "state bits");
static_assert(com_quendo_profile_ProProfileEntry_STATE_WAITING == JVMTI_THREAD_STATE_WAITING, "state bits");
static_assert(com_quendo_profile_ProProfileEntry_STATE_IN_OBJECT_WAIT == JVMTI_THREAD_STATE_IN_OBJECT_WAIT,
              "state bits");
static_assert(com_quendo_profile_ProProfileEntry_STATE_PARKED == JVMTI_THREAD_STATE_PARKED, "state bits");
static_assert(com_quendo_profile_ProProfileEntry_STATE_BLOCKED_ON_MONITOR_ENTER ==
                  JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER, "state bits");
static_assert(com_quendo_profile_ProProfileEntry_STATE_SUSPENDED == JVMTI_THREAD_STATE_SUSPENDED, "state bits");
static_assert(com_quendo_profile_ProProfileEntry_STATE_INTERRUPTED == JVMTI_THREAD_STATE_INTERRUPTED, "state bits");
static_assert(com_quendo_profile_ProProfileEntry_STATE_IN_NATIVE == JVMTI_THREAD_STATE_IN_NATIVE, "state bits");

using halverin::ScopedJvmtiEnv;

namespace {

const int kDisplayMax = 128;

// The JVM sizes a scratch array of the requested depth for every thread before
// walking it, so an absurd depth exhausts native memory and aborts the VM. No
// Java stack this deep is sampled in practice; deeper ones are cut.
const jint kMaxDepth = 65536;

// Local references one stack's recording holds at most beside the threads:
// a frame's declaring class, and the statement text with the String class.
const jint kStackLocalRefs = 8;

thread_clock_t* clock_of(jlong handle) {
  return reinterpret_cast<thread_clock_t*>(static_cast<intptr_t>(handle));
}

// Threads are known to the clock by their Java id: the field where the JVM
// keeps it, or else the method that reads it.
struct ThreadIds {
  jfieldID field = nullptr;
  jmethodID method = nullptr;
};

const ThreadIds& thread_ids(JNIEnv* env) {
  static ThreadIds ids;
  static std::once_flag once;
  std::call_once(once, [env] {
    halverin::ScopedLocalRef<jclass> thread(env, env->FindClass("java/lang/Thread"));
    if (!thread) {
      env->ExceptionClear();
      return;
    }
    ids.field = env->GetFieldID(thread.get(), "tid", "J");
    if (ids.field == nullptr) {
      env->ExceptionClear();
      ids.method = env->GetMethodID(thread.get(), "getId", "()J");
      if (ids.method == nullptr) env->ExceptionClear();
    }
  });
  return ids;
}

jlong thread_id(JNIEnv* env, const ThreadIds& ids, jthread thread) {
  if (ids.field != nullptr) return env->GetLongField(thread, ids.field);
  if (ids.method == nullptr) return -1;
  jlong id = env->CallLongMethod(thread, ids.method);
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return -1;
  }
  return id;
}

}  // namespace

JNIEXPORT jlong JNICALL Java_com_quendo_profile_Profile_nativeCreateProfile(JNIEnv* env, jobject, jint size) {
  ScopedJvmtiEnv jvmti(env);
  if (!jvmti) return 0;
  return static_cast<jlong>(reinterpret_cast<intptr_t>(profile_create(jvmti.get(), size)));
}

JNIEXPORT jboolean JNICALL Java_com_quendo_profile_Profile_nativeProfile(JNIEnv* env, jobject, jlong p_cache,
                                                                         jint max_depth) {
  if (p_cache == 0) return JNI_FALSE;
  ScopedJvmtiEnv jvmti(env);
  if (!jvmti) return JNI_FALSE;
  jvmtiStackInfo* stacks = nullptr;
  jint thread_count = 0;
  if (max_depth > kMaxDepth) max_depth = kMaxDepth;
  if (jvmti.get()->GetAllStackTraces(max_depth, &stacks, &thread_count) != JVMTI_ERROR_NONE) return JNI_FALSE;
  // GetAllStackTraces made one local reference per thread; the frame declares
  // them and what each stack's class and SQL-text lookups hold at once, so it
  // never holds more references than the JVM was asked for.
  if (env->EnsureLocalCapacity(thread_count + kStackLocalRefs) != JNI_OK) {
    env->ExceptionClear();  // the sample goes on: the references exist already
  }
  lru_cache_t* cache = stack_cache_of(p_cache);
  for (jint i = 0; i < thread_count; i++) {
    profile_add_stack(env, jvmti.get(), cache, &stacks[i], 1);
    // The thread references are locals of this call; a sample of a thousand
    // threads should not hold them all until it returns.
    if (stacks[i].thread != nullptr) env->DeleteLocalRef(stacks[i].thread);
  }
  jvmti_deallocate(jvmti.get(), stacks);
  return JNI_TRUE;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_profile_Profile_nativeClear(JNIEnv* env, jobject, jlong p_cache) {
  if (p_cache == 0) return JNI_FALSE;
  ScopedJvmtiEnv jvmti(env);
  if (!jvmti) return JNI_FALSE;
  profile_clear(jvmti.get(), stack_cache_of(p_cache));
  return JNI_TRUE;
}

JNIEXPORT jobjectArray JNICALL Java_com_quendo_profile_Profile_nativeDisplay(JNIEnv* env, jobject, jlong p_cache) {
  if (p_cache == 0) return nullptr;
  ScopedJvmtiEnv jvmti(env);
  if (!jvmti) return nullptr;
  return static_cast<jobjectArray>(profile_display(env, jvmti.get(), stack_cache_of(p_cache), kDisplayMax));
}

JNIEXPORT jlong JNICALL Java_com_quendo_profile_Profile_nativeCreateClock(JNIEnv* env, jobject, jint threads) {
  jvmtiEnv* jvmti = halverin::lasting_jvmti(env);
  if (jvmti == nullptr) return 0;
  jvmtiCapabilities caps;
  if (jvmti->GetCapabilities(&caps) != JVMTI_ERROR_NONE || !caps.can_get_thread_cpu_time) return 0;
  return static_cast<jlong>(reinterpret_cast<intptr_t>(thread_clock_create(jvmti, threads)));
}

// One sample of every thread: its stack into the wall-clock cache (when
// given) with weight 1, and into the CPU cache weighted by the nanoseconds of
// CPU the thread used since its sample before. A thread that used none adds
// nothing there; a thread seen for the first time starts its clock.
//
// A carrier that runs a virtual thread is sampled as that virtual thread:
// its stack is the virtual thread's own (from the thread's entry to the
// frame it runs), weighed by the carrier's CPU, since the carrier's frames
// end at the continuation's entry and say nothing of the work. A virtual
// thread that no carrier runs uses no CPU and waits; it is not sampled.
JNIEXPORT jboolean JNICALL Java_com_quendo_profile_Profile_nativeProfileCpu(JNIEnv* env, jobject, jlong p_wall,
                                                                            jlong p_cpu, jlong p_clock,
                                                                            jint max_depth) {
  if (p_cpu == 0 || p_clock == 0) return JNI_FALSE;
  jvmtiEnv* jvmti = halverin::lasting_jvmti(env);
  if (jvmti == nullptr) return JNI_FALSE;
  const ThreadIds& ids = thread_ids(env);
  if (max_depth > kMaxDepth) max_depth = kMaxDepth;
  SampleStacks stacks(env, jvmti, max_depth);
  if (!stacks.ok()) return JNI_FALSE;
  // The sample holds each thread's reference, and at most one virtual
  // thread's per carrier, until it ends; the frame declares them beside what
  // one stack's recording takes.
  if (env->EnsureLocalCapacity(2 * stacks.count() + kStackLocalRefs) != JNI_OK) env->ExceptionClear();
  thread_clock_t* clock = clock_of(p_clock);
  bool timed = thread_clock_begin(jvmti, clock, stacks.count());
  for (jint i = 0; i < stacks.count(); i++) {
    jvmtiStackInfo& info = stacks.thread(i);
    jvmtiStackInfo* vthread = stacks.mounted(i);
    jvmtiStackInfo* sample = vthread != nullptr ? vthread : &info;
    if (p_wall != 0) profile_add_stack(env, jvmti, stack_cache_of(p_wall), sample, 1);
    jlong cpu = 0;
    if (timed && info.thread != nullptr && jvmti->GetThreadCpuTime(info.thread, &cpu) == JVMTI_ERROR_NONE) {
      jlong tid = thread_id(env, ids, info.thread);
      jlong used = tid < 0 ? 0 : thread_clock_advance(clock, tid, cpu);
      if (used > 0) profile_add_stack(env, jvmti, stack_cache_of(p_cpu), sample, used);
    }
  }
  if (timed) thread_clock_end(clock);
  return JNI_TRUE;
}

JNIEXPORT jobjectArray JNICALL Java_com_quendo_profile_Profile_nativeDisplayWeighted(JNIEnv* env, jobject,
                                                                                    jlong p_cache, jint max) {
  if (p_cache == 0 || max <= 0) return nullptr;
  jvmtiEnv* jvmti = halverin::lasting_jvmti(env);
  if (jvmti == nullptr) return nullptr;
  return static_cast<jobjectArray>(stack_cache_display_weighted(env, jvmti, stack_cache_of(p_cache), max));
}
