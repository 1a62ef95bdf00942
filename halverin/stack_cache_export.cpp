// SPDX-License-Identifier: Apache-2.0
// Unit stack_cache of libhalverin, the export: the cached stacks as Java
// ProProfileEntry objects, most frequent (or heaviest) first. The export
// reads the cache and changes nothing in it.
#include <stdlib.h>

#include "jni_jvmti.h"
#include "jni_util.h"
#include "stack_cache.h"

using halverin::ScopedLocalRef;

namespace {

const char kEntryClass[] = "com/quendo/profile/ProProfileEntry";

}  // namespace

// Descending count. The full 64-bit counts are compared: a difference of
// truncated counts could overflow and make the order inconsistent.
static int profile_compare(const void* a_obj, const void* b_obj) {
  jlong a = (*static_cast<cache_item_t* const*>(a_obj))->count;
  jlong b = (*static_cast<cache_item_t* const*>(b_obj))->count;
  return (a < b) - (a > b);
}

// Descending weight, for caches whose samples weigh CPU time or bytes.
static int stack_cache_compare_size(const void* a_obj, const void* b_obj) {
  jlong a = (*static_cast<cache_item_t* const*>(a_obj))->size;
  jlong b = (*static_cast<cache_item_t* const*>(b_obj))->size;
  return (a < b) - (a > b);
}

namespace {

// A Java string for an interned name, or null for none; `ok` is false when
// the string could not be made (an exception is then pending).
struct JavaName {
  JavaName(JNIEnv* env, const char* name)
      : ref(env, name != nullptr ? env->NewStringUTF(name) : nullptr), ok(name == nullptr || ref) {}
  ScopedLocalRef<jstring> ref;
  bool ok;
};

}  // namespace

static jobject export_entry(JNIEnv* env, jclass cls, jmethodID ctor, jmethodID add_stack, cache_item_t* item) {
  ScopedLocalRef<jobject> entry(env,
                                env->NewObject(cls, ctor, static_cast<jint>(item->state), item->count, item->size));
  if (!entry || env->ExceptionCheck()) return nullptr;
  for (int j = 0; j < item->frame_count; j++) {
    const stack_item_t& frame = item->stack[j];
    JavaName class_name(env, frame.class_name);
    if (!class_name.ok) return nullptr;
    JavaName method_name(env, frame.method_name);
    if (!method_name.ok) return nullptr;
    JavaName arg_string(env, frame.arg_string);
    if (!arg_string.ok) return nullptr;
    env->CallVoidMethod(entry.get(), add_stack, class_name.ref.get(), method_name.ref.get(), arg_string.ref.get());
    if (env->ExceptionCheck()) return nullptr;
  }
  return entry.release();
}

static jobject display_sorted(JNIEnv* jniEnv, jvmtiEnv* jvmti, lru_cache_t* cache, int max,
                              int (*compare)(const void*, const void*)) {
  if (jniEnv == nullptr || jvmti == nullptr || cache == nullptr) return nullptr;
  int n = cache->size1 + cache->size2;
  if (n <= 0) return nullptr;
  auto* list = static_cast<cache_item_t**>(jvmti_allocate(jvmti, n * (jlong)sizeof(cache_item_t*)));
  if (list == nullptr) return nullptr;
  struct ListHolder {
    jvmtiEnv* jvmti;
    cache_item_t** list;
    ~ListHolder() { jvmti_deallocate(jvmti, list); }
  } holder{jvmti, list};

  int filled = 0;
  for (int b = 0; b < STACK_CACHE_BUCKETS && filled < n; b++) {
    for (cache_item_t* item = cache->buckets[b]; item != nullptr && filled < n; item = item->next_hash)
      list[filled++] = item;
  }

  ScopedLocalRef<jclass> cls(jniEnv, jniEnv->FindClass(kEntryClass));
  if (!cls) return nullptr;
  jmethodID ctor = jniEnv->GetMethodID(cls.get(), "<init>", "(IJJ)V");
  if (ctor == nullptr) return nullptr;
  jmethodID add_stack =
      jniEnv->GetMethodID(cls.get(), "addStack", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V");
  if (add_stack == nullptr) return nullptr;

  qsort(list, static_cast<size_t>(filled), sizeof(cache_item_t*), compare);
  int k = max < filled ? max : filled;
  if (k < 0) k = 0;
  ScopedLocalRef<jobjectArray> array(jniEnv, jniEnv->NewObjectArray(k, cls.get(), nullptr));
  if (!array) return nullptr;
  for (int i = 0; i < k; i++) {
    ScopedLocalRef<jobject> entry(jniEnv, export_entry(jniEnv, cls.get(), ctor, add_stack, list[i]));
    if (!entry) return nullptr;
    jniEnv->SetObjectArrayElement(array.get(), i, entry.get());
  }
  return array.release();
}

jobject profile_display(JNIEnv* jniEnv, jvmtiEnv* jvmti, lru_cache_t* cache, int max) {
  return display_sorted(jniEnv, jvmti, cache, max, profile_compare);
}

jobject stack_cache_display_weighted(JNIEnv* jniEnv, jvmtiEnv* jvmti, lru_cache_t* cache, int max) {
  return display_sorted(jniEnv, jvmti, cache, max, stack_cache_compare_size);
}
