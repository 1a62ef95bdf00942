// SPDX-License-Identifier: Apache-2.0
// Unit stack_cache of libhalverin, statement text: the SQL text a thread
// inside the statement method was executing, read from the frame's first
// parameter while the frame is known to stay the same.
#include <string.h>

#include "jni_util.h"
#include "stack_cache_internal.h"

using halverin::ScopedLocalRef;
using halverin::ScopedUtfChars;

// Whether frame `depth` of `thread` still runs `method`.
static bool frame_runs(jvmtiEnv* jvmti, jthread thread, int depth, jmethodID method) {
  jvmtiFrameInfo frame;
  jint count = 0;
  return jvmti->GetStackTrace(thread, depth, 1, &frame, &count) == JVMTI_ERROR_NONE && count == 1 &&
         frame.method == method;
}

// Suspends another thread for its lifetime, where the JVM lets it. Never the
// calling thread (also named by a null thread): that one would wait for a
// resume nobody sends.
class ThreadPause {
 public:
  ThreadPause(JNIEnv* env, jvmtiEnv* jvmti, jthread thread) : jvmti_(jvmti), thread_(thread) {
    jthread self = nullptr;
    if (thread == nullptr || jvmti->GetCurrentThread(&self) != JVMTI_ERROR_NONE) return;
    bool is_self = self == nullptr || env->IsSameObject(self, thread);
    if (self != nullptr) env->DeleteLocalRef(self);
    paused_ = !is_self && jvmti->SuspendThread(thread) == JVMTI_ERROR_NONE;
  }
  ~ThreadPause() {
    if (paused_) jvmti_->ResumeThread(thread_);
  }
  ThreadPause(const ThreadPause&) = delete;
  ThreadPause& operator=(const ThreadPause&) = delete;

 private:
  jvmtiEnv* jvmti_;
  jthread thread_;
  bool paused_ = false;
};

static bool is_string(JNIEnv* env, jobject value) {
  ScopedLocalRef<jclass> string_class(env, env->FindClass("java/lang/String"));
  if (!string_class) {
    env->ExceptionClear();
    return false;
  }
  return env->IsInstanceOf(value, string_class.get()) == JNI_TRUE;
}

// Reads the SQL text (first parameter) of a statement frame of a thread that
// keeps running: the frame is checked before and after the read, and the
// value is used only if the thread stayed in the same method at that depth.
// The capabilities added here end with the environment.
void fill_arg_value(JNIEnv* env, jvmtiEnv* jvmti, jthread thread, lru_cache_t* cache, cache_item_t* item,
                           stack_item_t* stack, int depth) {
  if (env == nullptr) return;
  jvmtiCapabilities wanted;
  memset(&wanted, 0, sizeof(wanted));
  wanted.can_access_local_variables = 1;
  wanted.can_suspend = 1;
  if (jvmti->AddCapabilities(&wanted) != JVMTI_ERROR_NONE) return;
  jvmtiCapabilities held;
  memset(&held, 0, sizeof(held));
  if (jvmti->GetCapabilities(&held) != JVMTI_ERROR_NONE || !held.can_access_local_variables || !held.can_suspend)
    return;
  jobject value = nullptr;
  jvmtiError err = JVMTI_ERROR_NONE;
  bool same_frame = false;
  {
    // JDK 21 and later read another thread's locals only while that thread
    // is suspended (older JVMs also from a running one); the thread stays
    // suspended just for the three reads below, which take no JNI lock.
    // One that cannot be suspended (a virtual thread without support, one
    // already gone) is read as it runs, as before.
    ThreadPause pause(env, jvmti, thread);
    same_frame = frame_runs(jvmti, thread, depth, stack->method);
    if (same_frame) {
      err = jvmti->GetLocalObject(thread, depth, 1, &value);
      same_frame = frame_runs(jvmti, thread, depth, stack->method);
    }
  }
  ScopedLocalRef<jobject> value_ref(env, value);
  if (!same_frame) {
    item->needs_filling = 1;
    return;
  }
  // Slot 1 may hold another object if the method stored into it; only a
  // String can be read as text.
  if (err != JVMTI_ERROR_NONE || value == nullptr || !is_string(env, value)) return;
  auto text = static_cast<jstring>(value);
  if (env->GetStringUTFLength(text) <= 0) return;
  ScopedUtfChars chars(env, text);
  if (!chars) {
    // Out of memory: the sample goes on without the text, and no exception
    // may stay pending across the JNI calls that follow.
    env->ExceptionClear();
    return;
  }
  stack->arg_string = symbol_table_add(jvmti, cache->symbol_table, chars.c_str());
}

