// SPDX-License-Identifier: Apache-2.0
// The heap dump: the loaded classes tagged and walked inside a JVMTI
// environment of the call's own, the largest classes ranked and returned as
// HeapEntry objects, and the environment's memory released.
#include <stdlib.h>
#include <string.h>

#include "com_quendo_profile_ProHeapDump.h"
#include "halverin_os.h"
#include "heap.h"
#include "jni_jvmti.h"
#include "jni_util.h"

using halverin::ScopedJvmtiEnv;

// ---- the dump ---------------------------------------------------------------

namespace {

// Local references the frame of the class list holds beside the classes: one
// superclass at a time while the walk is prepared.
constexpr jint HEAP_LOCAL_REFS = 16;

// Tags left after the walk beyond which clearing them (one pass over the
// heap) is worth its time; below, a few megabytes wait for the environment's
// disposal.
constexpr jlong HEAP_CLEAR_AFTER = 65536;

// The loaded-class list, the accumulators and the names of the reported
// classes of one dump, released on every return path.
//
// JVMTI hands out the class list as one local reference per class, in bulk.
// They live in a local frame of their own, and the dump makes no JNI call
// while they exist but the superclass look-ups: everything else it needs from
// the classes (tags, signatures, fields, the names of the reported ones)
// comes through JVMTI, and popping the frame drops them all at once before
// the Java objects of the result are made.
struct HeapDump {
  JNIEnv* env;
  jvmtiEnv* jvmti;
  bool frame = false;
  jint class_count = 0;
  jclass* classes = nullptr;
  jint tracked = 0;
  heap_item_t* items = nullptr;
  jint kept = 0;
  char** names = nullptr;

  HeapDump(JNIEnv* e, jvmtiEnv* j) : env(e), jvmti(j) {}
  ~HeapDump() {
    release_classes();
    if (names != nullptr) {
      for (jint j = 0; j < kept; j++) deallocate(names[j]);
      deallocate(names);
    }
    deallocate(items);
  }
  HeapDump(const HeapDump&) = delete;
  HeapDump& operator=(const HeapDump&) = delete;

  void deallocate(void* p) {
    if (p != nullptr) jvmti->Deallocate(static_cast<unsigned char*>(p));
  }

  void* allocate_zeroed(jlong bytes) { return heap_allocate_zeroed(jvmti, bytes); }

  bool load_classes() {
    if (env->PushLocalFrame(HEAP_LOCAL_REFS) != JNI_OK) return false;
    frame = true;
    if (jvmti->GetLoadedClasses(&class_count, &classes) == JVMTI_ERROR_NONE) {
      // The frame declares the classes and the superclass the walk's
      // preparation asks JNI for, one at a time.
      if (env->EnsureLocalCapacity(class_count + HEAP_LOCAL_REFS) != JNI_OK) env->ExceptionClear();
      return true;
    }
    classes = nullptr;
    class_count = 0;
    return false;
  }

  void release_classes() {
    deallocate(classes);
    classes = nullptr;
    for (jint i = 0; i < tracked && items != nullptr; i++) items[i].cl = nullptr;
    if (frame) env->PopLocalFrame(nullptr);
    frame = false;
  }

  bool allocate_items() {
    tracked = class_count < HEAP_CLASS_LIMIT ? class_count : HEAP_CLASS_LIMIT;
    if (tracked == 0) return true;
    items = static_cast<heap_item_t*>(allocate_zeroed(jlong(sizeof(heap_item_t)) * tracked));
    return items != nullptr;
  }

  void tag_classes() { heap_tag_classes(jvmti, classes, class_count, items, tracked); }

  // Nothing is counted when FollowReferences cannot run, so the older walk
  // may then start afresh (when no tag limit is set: it tags every object).
  // Objects reached again after their visit keep a tag; when there are many,
  // they go now, so that their memory can be handed back when the dump
  // returns. False when the walk stopped at `max_tagged` tags.
  bool walk(jlong limit, jlong* estimate) {
    jlong tagged = 0;
    heap_walk_result_t result = heap_walk_follow(env, jvmti, items, tracked, limit, estimate, &tagged);
    if (result == HEAP_WALK_FAILED && limit < 0) {
      heap_walk_reachable(jvmti, items, tracked);
      tagged = HEAP_CLEAR_AFTER + 1;
    }
    if (tagged > HEAP_CLEAR_AFTER) heap_clear_tags(jvmti);
    return result != HEAP_WALK_OVER_LIMIT && !(result == HEAP_WALK_FAILED && limit >= 0);
  }

  // Sorts the accumulators and reads the Java names of the reported classes;
  // a name that cannot be read stays null, and so does its entry.
  bool rank() {
    if (tracked > 0) qsort(items, size_t(tracked), sizeof(heap_item_t), heap_compare);
    jint n = heap_kept(items, tracked);
    if (n == 0) return true;
    names = static_cast<char**>(allocate_zeroed(jlong(sizeof(char*)) * n));
    if (names == nullptr) return false;
    kept = n;
    for (jint j = 0; j < kept; j++) {
      const heap_item_t& item = items[j];
      if (item.self_size + item.child_size <= 0 || item.cl == nullptr) continue;
      char* sig = nullptr;
      if (jvmti->GetClassSignature(item.cl, &sig, nullptr) != JVMTI_ERROR_NONE || sig == nullptr) continue;
      heap_java_name(sig);
      names[j] = sig;
    }
    return true;
  }

  jobject entry(jclass entry_class, jmethodID ctor, const heap_item_t& item, const char* name) {
    halverin::ScopedLocalRef<jstring> jname(env, env->NewStringUTF(name));
    if (!jname) return nullptr;
    return env->NewObject(entry_class, ctor, jname.get(), item.count, item.self_size, item.child_size);
  }

  jobjectArray report(jclass entry_class, jmethodID ctor) {
    jobjectArray array = env->NewObjectArray(kept, entry_class, nullptr);
    if (array == nullptr) return nullptr;
    for (jint j = 0; j < kept; j++) {
      if (names[j] == nullptr) continue;
      halverin::ScopedLocalRef<jobject> e(env, entry(entry_class, ctor, items[j], names[j]));
      if (e) {
        env->SetObjectArrayElement(array, j, e.get());
      } else if (env->ExceptionCheck()) {
        break;  // out of memory: no further JNI call is allowed
      }
    }
    return array;
  }
};

}  // namespace

// The dump inside one JVMTI environment. With a limit (not negative), the walk
// runs only when its estimated native memory, stored in *estimate, is within
// it, and stops, refused, when the tags it holds at once would pass the rest.
// The tags cannot be counted beforehand: how many an object waits with in the
// walk's stack, or keeps after a reach past its visit, depends on the order
// of the walk.
static jobject heap_dump(JNIEnv* env, jvmtiEnv* jvmti, jlong limit, jlong* estimate) {
  jvmtiCapabilities caps;
  memset(&caps, 0, sizeof(caps));
  caps.can_tag_objects = 1;
  if (jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) return nullptr;
  memset(&caps, 0, sizeof(caps));
  if (jvmti->GetCapabilities(&caps) != JVMTI_ERROR_NONE || !caps.can_tag_objects) return nullptr;

  halverin::ScopedLocalRef<jclass> entry_class(env, env->FindClass("com/quendo/profile/HeapEntry"));
  if (!entry_class) return nullptr;
  jmethodID ctor = env->GetMethodID(entry_class.get(), "<init>", "(Ljava/lang/String;JJJ)V");
  if (ctor == nullptr) return nullptr;

  HeapDump dump(env, jvmti);
  if (!dump.load_classes()) return nullptr;
  if (!dump.allocate_items()) return nullptr;
  dump.tag_classes();
  if (!dump.walk(limit, estimate)) return nullptr;
  bool ranked = dump.rank();
  dump.release_classes();
  if (!ranked) return nullptr;
  return dump.report(entry_class.get(), ctor);
}

// The JVM deletes a disposed environment, with its tag table, at the next
// safepoint; a quiet server may not reach one for a long time. Taking every
// thread's stack (no frames) is a safepoint of its own, and a cheap one.
static void heap_reach_safepoint(JNIEnv* env) {
  jvmtiEnv* jvmti = halverin::lasting_jvmti(env);
  if (jvmti == nullptr) return;
  // The call makes a local reference per thread: a frame of their own drops
  // them at once, and declares them before the next JNI call.
  if (env->PushLocalFrame(HEAP_LOCAL_REFS) != JNI_OK) {
    env->ExceptionClear();
    return;
  }
  jvmtiStackInfo* stacks = nullptr;
  jint count = 0;
  if (jvmti->GetAllStackTraces(0, &stacks, &count) == JVMTI_ERROR_NONE) {
    if (env->EnsureLocalCapacity(count + HEAP_LOCAL_REFS) != JNI_OK) env->ExceptionClear();
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(stacks));
  }
  env->PopLocalFrame(nullptr);
}

static jobject heap_dump_and_release(JNIEnv* env, jlong limit, jlong* estimate) {
  jobject result = nullptr;
  {
    ScopedJvmtiEnv jvmti(env);
    if (!jvmti) return nullptr;
    result = heap_dump(env, jvmti.get(), limit, estimate);
  }
  heap_reach_safepoint(env);
  heap_return_freed_memory();
  return result;
}

JNIEXPORT jobject JNICALL Java_com_quendo_profile_ProHeapDump_nativeHeapDump(JNIEnv* env, jobject) {
  jlong unused = 0;
  return heap_dump_and_release(env, -1, &unused);
}

JNIEXPORT jobject JNICALL Java_com_quendo_profile_ProHeapDump_nativeHeapDumpWithin(JNIEnv* env, jobject,
                                                                                   jlong max_native_bytes,
                                                                                   jlongArray estimate) {
  if (max_native_bytes < 0 || estimate == nullptr || env->GetArrayLength(estimate) < 1) return nullptr;
  jlong bytes = -1;
  jobject result = heap_dump_and_release(env, max_native_bytes, &bytes);
  if (env->ExceptionCheck()) return result;
  env->SetLongArrayRegion(estimate, 0, 1, &bytes);
  return result;
}
