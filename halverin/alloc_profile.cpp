// SPDX-License-Identifier: Apache-2.0
// Unit alloc_profile of libhalverin: the allocation profile. The JVM samples
// allocations (SampledObjectAlloc, one sample every `interval` bytes on
// average, per thread) and calls back on the allocating thread; each sample's
// stack goes into one stack cache, weighted by the bytes it stands for.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "com_quendo_profile_Profile.h"
#include "jni_jvmti.h"
#include "stack_cache.h"

namespace {

constexpr jint kMaxAllocDepth = 128;
constexpr jint kDisplayMax = 1024;
// Local references one recording takes: the frames' declaring classes and a
// statement's text, one at a time.
constexpr jint kRecordLocalRefs = 16;

// The recorder of the process: the cache the callback feeds, under a lock
// that serialises the callbacks of all threads with the Java side's export
// and clear of that cache.
struct AllocRecorder {
  std::mutex lock;
  lru_cache_t* cache = nullptr;  // guarded by lock, and so is the cache it names (stack_cache.h)
  jint interval = 0;             // guarded by lock
  std::atomic<jint> depth{0};
  std::atomic<jlong> bytes{0};
  std::atomic<jlong> samples{0};
  bool callbacks_set = false;  // guarded by lock
};

AllocRecorder g_alloc;

// Set while a thread is inside the recorder: the objects an export makes, or
// anything the recording allocates, are not samples of the application.
thread_local bool t_in_recorder = false;

struct RecorderScope {
  RecorderScope() { t_in_recorder = true; }
  ~RecorderScope() { t_in_recorder = false; }
};

}  // namespace

// The bytes a sample of an object of `size` bytes stands for. Each allocated
// byte is equally likely to end a sampling interval, so an object is sampled
// with probability 1 - exp(-size / interval); dividing by that makes the sum
// over samples an unbiased estimate of the bytes allocated: about `interval`
// per sample of a small object, the object's own size for a huge one.
static jlong alloc_sample_weight(jlong size, jint interval) {
  if (size <= 0) return 0;
  if (interval <= 0) return size;
  double p = -expm1(-double(size) / double(interval));
  return p > 0 ? jlong(double(size) / p + 0.5) : size;
}

static void JNICALL on_sampled_alloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject, jclass, jlong size) {
  if (t_in_recorder || thread == nullptr) return;
  RecorderScope scope;
  jvmtiFrameInfo frames[kMaxAllocDepth];
  jint count = 0;
  jint depth = g_alloc.depth.load(std::memory_order_relaxed);
  if (jvmti->GetStackTrace(thread, 0, depth, frames, &count) != JVMTI_ERROR_NONE) return;
  jvmtiStackInfo info;
  info.thread = thread;
  info.state = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE;
  info.frame_buffer = frames;
  info.frame_count = count;
  if (jni->PushLocalFrame(kRecordLocalRefs) != JNI_OK) {
    jni->ExceptionClear();
    return;
  }
  {
    std::lock_guard<std::mutex> hold(g_alloc.lock);
    if (g_alloc.cache != nullptr) {
      jlong weight = alloc_sample_weight(size, g_alloc.interval);
      profile_add_stack(jni, jvmti, g_alloc.cache, &info, weight);
      g_alloc.bytes.fetch_add(weight, std::memory_order_relaxed);
      g_alloc.samples.fetch_add(1, std::memory_order_relaxed);
    }
  }
  jni->PopLocalFrame(nullptr);
}

JNIEXPORT jboolean JNICALL Java_com_quendo_profile_Profile_nativeAllocStart(JNIEnv* env, jclass, jlong p_cache,
                                                                            jint interval, jint max_depth) {
  if (p_cache == 0 || interval < 0) return JNI_FALSE;
  jvmtiEnv* jvmti = halverin::lasting_jvmti(env);
  if (jvmti == nullptr) return JNI_FALSE;
  jvmtiCapabilities caps;
  if (jvmti->GetCapabilities(&caps) != JVMTI_ERROR_NONE || !caps.can_generate_sampled_object_alloc_events)
    return JNI_FALSE;
  RecorderScope scope;
  std::lock_guard<std::mutex> hold(g_alloc.lock);
  if (!g_alloc.callbacks_set) {
    jvmtiEventCallbacks callbacks;
    memset(&callbacks, 0, sizeof(callbacks));
    callbacks.SampledObjectAlloc = on_sampled_alloc;
    if (jvmti->SetEventCallbacks(&callbacks, sizeof(callbacks)) != JVMTI_ERROR_NONE) return JNI_FALSE;
    g_alloc.callbacks_set = true;
  }
  if (jvmti->SetHeapSamplingInterval(interval) != JVMTI_ERROR_NONE) return JNI_FALSE;
  if (g_alloc.cache != stack_cache_of(p_cache)) {
    g_alloc.bytes = 0;
    g_alloc.samples = 0;
  }
  g_alloc.cache = stack_cache_of(p_cache);
  g_alloc.interval = interval;
  g_alloc.depth = max_depth < 0 ? 0 : (max_depth > kMaxAllocDepth ? kMaxAllocDepth : max_depth);
  return jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_SAMPLED_OBJECT_ALLOC, nullptr) ==
                 JVMTI_ERROR_NONE
             ? JNI_TRUE
             : JNI_FALSE;
}

// Stops the sampling; a callback already running finishes its sample. What
// was recorded stays.
JNIEXPORT jboolean JNICALL Java_com_quendo_profile_Profile_nativeAllocStop(JNIEnv* env, jclass) {
  jvmtiEnv* jvmti = halverin::lasting_jvmti(env);
  if (jvmti == nullptr) return JNI_FALSE;
  RecorderScope scope;
  std::lock_guard<std::mutex> hold(g_alloc.lock);
  if (!g_alloc.callbacks_set) return JNI_TRUE;
  jvmtiError err = jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_SAMPLED_OBJECT_ALLOC, nullptr);
  g_alloc.cache = nullptr;
  return err == JVMTI_ERROR_NONE ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jobjectArray JNICALL Java_com_quendo_profile_Profile_nativeAllocDisplay(JNIEnv* env, jclass,
                                                                                 jlong p_cache) {
  if (p_cache == 0) return nullptr;
  jvmtiEnv* jvmti = halverin::lasting_jvmti(env);
  if (jvmti == nullptr) return nullptr;
  RecorderScope scope;
  std::lock_guard<std::mutex> hold(g_alloc.lock);
  return static_cast<jobjectArray>(stack_cache_display_weighted(env, jvmti, stack_cache_of(p_cache), kDisplayMax));
}

JNIEXPORT jboolean JNICALL Java_com_quendo_profile_Profile_nativeAllocClear(JNIEnv* env, jclass, jlong p_cache) {
  if (p_cache == 0) return JNI_FALSE;
  jvmtiEnv* jvmti = halverin::lasting_jvmti(env);
  if (jvmti == nullptr) return JNI_FALSE;
  RecorderScope scope;
  std::lock_guard<std::mutex> hold(g_alloc.lock);
  profile_clear(jvmti, stack_cache_of(p_cache));
  g_alloc.bytes = 0;
  g_alloc.samples = 0;
  return JNI_TRUE;
}

// The bytes and the number of samples recorded since the recording started
// or was cleared: {bytes, samples}.
JNIEXPORT void JNICALL Java_com_quendo_profile_Profile_nativeAllocTotals(JNIEnv* env, jclass, jlongArray out) {
  if (out == nullptr || env->GetArrayLength(out) < 2) return;
  jlong v[2] = {g_alloc.bytes.load(), g_alloc.samples.load()};
  env->SetLongArrayRegion(out, 0, 2, v);
}
