// SPDX-License-Identifier: Apache-2.0
// Internal interface of the heap unit: the accumulators and tags of the
// per-class heap summary, and the pieces of the walk that tests drive directly.
#pragma once

#include <jni.h>
#include <jvmti.h>
#include <stdint.h>

struct heap_item_t {
  jclass cl;
  jlong count;
  jlong self_size;
  jlong child_size;
  unsigned charge_referrer : 1;
};

// The accumulators of one walk and the highest class index it counts (the
// number of tracked classes). Each walk carries its own, handed to the
// callbacks as their user data, so dumps in two JVMTI environments at once
// share nothing.
struct heap_reach_t {
  heap_item_t* items;
  jlong class_max;
};

// The accumulator of class `class_tag`, or null for a class outside the walk.
inline heap_item_t* heap_item(const heap_reach_t& reach, jlong class_tag) {
  if (reach.items == nullptr || class_tag < 1 || class_tag > reach.class_max) return nullptr;
  return reach.items + (class_tag - 1);
}

inline void heap_count_size(heap_item_t* item, jlong size) {
  item->count += 1;
  item->self_size += size;
}

// Object tags: bit 63 marks a counted object, bits 0-19 hold its class index
// and bits 20-39 the class index of the object through which it was reached.
// Class objects carry their bare index.
constexpr jlong HEAP_VISITED = INT64_MIN;
constexpr int HEAP_REFERRER_SHIFT = 20;
constexpr jlong HEAP_CLASS_MASK = (jlong(1) << HEAP_REFERRER_SHIFT) - 1;
// Class indices count from 1, so 20 bits hold this many classes.
constexpr jint HEAP_CLASS_LIMIT = jint(HEAP_CLASS_MASK);
// Entries reported at most.
constexpr jint HEAP_MAX_ENTRIES = 256;

// The reachable-object walk's callbacks; `user_data` is a heap_reach_t.
jvmtiIterationControl JNICALL heap_root_callback(jvmtiHeapRootKind kind, jlong class_tag, jlong size,
                                                 jlong* tag_ptr, void* user_data);
jvmtiIterationControl JNICALL heap_stack_ref_callback(jvmtiHeapRootKind kind, jlong class_tag, jlong size,
                                                      jlong* tag_ptr, jlong thread_tag, jint depth,
                                                      jmethodID method, jint slot, void* user_data);
jvmtiIterationControl JNICALL heap_object_ref_callback(jvmtiObjectReferenceKind kind, jlong class_tag,
                                                       jlong size, jlong* tag_ptr, jlong referrer_tag,
                                                       jint referrer_instance, void* user_data);
int heap_compare(const void* a_obj, const void* b_obj);

// The walk the dump runs (FollowReferences). It gives the figures of the
// reachable-object walk above with far fewer tags at a time: the referrer's
// class comes with every reference, and every object is visited once, its
// reference to its class reported first. So an application object needs no
// tag at all: it is counted when visited, at its class's instance size
// (learnt when the first one was reached). A library object or array carries
// a tag only from its first reach, which decides whom it is charged to, to
// its visit, where it is counted and charged.
// Instances of a class without a reference field (HEAP_LEAF) and primitive
// arrays lead nowhere: the walk charges them at each reach and never visits
// them, so they take neither a tag nor a place in its stack, and one pass
// over the heap after a full collection counts them.
enum heap_kind_t : unsigned char {
  HEAP_APP,
  HEAP_LIBRARY,
  HEAP_OBJECT_ARRAY,
  HEAP_PRIMITIVE_ARRAY,
  HEAP_CLASS,
  HEAP_LEAF
};
// The referrer path a class's first reached instance came by: the class of
// the object that reached it (p) and the class that first reached that one (g).
// When instances keep arriving by another path (a class's first instances
// came one way, its millions in one big array another), that path becomes
// the usual one after HEAP_PATH_SWITCH reaches in a row: untagged objects
// still waiting for their visit are then charged along the new path, which
// moves bytes between holders but never changes a count.
struct heap_path_t {
  uint32_t p;
  uint32_t g;  // bit 31: the path is set
  uint32_t next_p;
  uint32_t next_g;
  uint32_t run;  // reaches in a row by the path next_p, next_g
};
constexpr uint32_t HEAP_PATH_SWITCH = 256;
constexpr uint32_t HEAP_PATH_SET = uint32_t(1) << 31;
struct heap_walk_t {
  heap_reach_t reach;
  jlong* instance_size;  // per class, bytes of one instance; 0 until one is reached
  unsigned char* kind;   // per class, a heap_kind_t
  heap_path_t* usual;    // per class, the path of its first reached instance
  jlong visit_class;     // the object being visited: its class, 0 when outside the walk
  jlong visit_p;         // and the class of the object that first reached it
  jlong tagged;          // objects tagged by the walk and still carrying the tag
  jlong max_tagged;      // the walk stops before tagging more at once (-1: no bound)
  bool over_limit;       // and then says so here
};
// A library object (with reference fields) reached by its class's usual path
// needs no tag at all: it is counted at its visit, which the JVM makes once
// per object, and charged along that path. Most objects of a large heap of
// one shape (the entries of one big table, the strings of one big array) are
// reached so, and so the walk holds few tags whatever the shape.
// Tags of that walk, with bit 63 set. Between its first reach and its visit
// a library object reached by another path carries HEAP_PENDING, the class of
// the object that first reached it (p, bits 0-19) and the class that first
// reached that one (g, bits 20-39), and an object array also its size in
// 8-byte words. An object counted at its first
// reach (a class object outside the class list, an object array too large
// for the tag) carries HEAP_KEEP and p for the rest of the walk.
constexpr jlong HEAP_KEEP = jlong(1) << 62;
constexpr jlong HEAP_PENDING = jlong(1) << 61;
constexpr int HEAP_WORDS_SHIFT = 40;
constexpr jlong HEAP_WORDS_MAX = (jlong(1) << 21) - 1;

heap_kind_t heap_kind(const char* signature);
inline heap_kind_t heap_kind_of(const heap_walk_t* walk, jlong class_tag) {
  return static_cast<heap_kind_t>(walk->kind[class_tag - 1]);
}
jint JNICALL heap_reference_callback(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info,
                                     jlong class_tag, jlong referrer_class_tag, jlong size, jlong* tag_ptr,
                                     jlong* referrer_tag_ptr, jint length, void* user_data);

// Tags the class objects of the loaded-class list and fills `cl` and
// `charge_referrer` of the first `tracked` accumulators.
void heap_tag_classes(jvmtiEnv* jvmti, jclass* classes, jint class_count, heap_item_t* items, jint tracked);
// The reachable-object walk with the three callbacks above.
void heap_walk_reachable(jvmtiEnv* jvmti, heap_item_t* items, jint tracked);
// The walk of heap_walk_t. With a limit (not negative), it runs only when its
// estimated native memory beside its tags, stored in *estimate, is within it,
// and stops when the tags it holds at once would pass the rest (*estimate then
// grows by those). *tagged receives the number of objects still tagged when it
// ends. Only a walk that is done leaves figures in the accumulators.
enum heap_walk_result_t { HEAP_WALK_DONE, HEAP_WALK_FAILED, HEAP_WALK_OVER_LIMIT };
heap_walk_result_t heap_walk_follow(JNIEnv* env, jvmtiEnv* jvmti, heap_item_t* items, jint tracked, jlong limit,
                                    jlong* estimate, jlong* tagged);
// Drops every tag of the environment while the JVM still holds it: the JVM
// frees a disposed environment's tag map only at a later safepoint, too late
// to hand the memory back to the kernel when the dump returns.
void heap_clear_tags(jvmtiEnv* jvmti);
// Bytes the JVM spends per tag: the tag map's entry, the weak handle behind
// it, the allocator's overhead and the table's growth. Measured on HotSpot 17
// (bench/heap, about 75 per object when every object is tagged); a JVM that
// needs less only makes the limit cautious.
constexpr jlong HEAP_TAG_BYTES = 72;

// JVMTI memory cleared to zero, or null.
unsigned char* heap_allocate_zeroed(jvmtiEnv* jvmti, jlong bytes);
// Hands the memory a dump freed back to the system, now and again shortly
// after, when the JVM has freed what it still held (where the C library can).
void heap_return_freed_memory();

// Tag of the class object at position `index` (from 0) of the loaded-class list.
jlong heap_class_tag(jint index);
// Whether instances of the class with this signature are charged to their referrers.
bool heap_charges_referrer(const char* signature);
// Turns a class signature into its Java name in place ("[Ljava/lang/String;" -> "[java.lang.String").
void heap_java_name(char* signature);
// How many of the sorted accumulators are reported.
jint heap_kept(const heap_item_t* items, jint n);
