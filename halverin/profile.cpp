// Unit profile of libhalverin: the Java entry points of the sampling profiler.
#include <stdint.h>

#include "com_quendo_profile_Profile.h"
#include "jni_jvmti.h"
#include "lru.h"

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

lru_cache_t* cache_of(jlong handle) { return reinterpret_cast<lru_cache_t*>(static_cast<intptr_t>(handle)); }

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
  lru_cache_t* cache = cache_of(p_cache);
  for (jint i = 0; i < thread_count; i++) {
    profile_add_stack(env, jvmti.get(), cache, &stacks[i], 1);
    // The thread references are locals of this call; a sample of a thousand
    // threads should not hold them all until it returns.
    if (stacks[i].thread != nullptr) env->DeleteLocalRef(stacks[i].thread);
  }
  profiler_deallocate(jvmti.get(), stacks);
  return JNI_TRUE;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_profile_Profile_nativeClear(JNIEnv* env, jobject, jlong p_cache) {
  if (p_cache == 0) return JNI_FALSE;
  ScopedJvmtiEnv jvmti(env);
  if (!jvmti) return JNI_FALSE;
  profile_clear(jvmti.get(), cache_of(p_cache));
  return JNI_TRUE;
}

JNIEXPORT jobjectArray JNICALL Java_com_quendo_profile_Profile_nativeDisplay(JNIEnv* env, jobject, jlong p_cache) {
  if (p_cache == 0) return nullptr;
  ScopedJvmtiEnv jvmti(env);
  if (!jvmti) return nullptr;
  return static_cast<jobjectArray>(profile_display(env, jvmti.get(), cache_of(p_cache), kDisplayMax));
}
