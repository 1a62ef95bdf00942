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

// Highest class index of the walk in progress.
extern jlong g_class_max;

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

jvmtiIterationControl JNICALL heap_root_callback(jvmtiHeapRootKind kind, jlong class_tag, jlong size,
                                                 jlong* tag_ptr, void* user_data);
jvmtiIterationControl JNICALL heap_stack_ref_callback(jvmtiHeapRootKind kind, jlong class_tag, jlong size,
                                                      jlong* tag_ptr, jlong thread_tag, jint depth,
                                                      jmethodID method, jint slot, void* user_data);
jvmtiIterationControl JNICALL heap_object_ref_callback(jvmtiObjectReferenceKind kind, jlong class_tag,
                                                       jlong size, jlong* tag_ptr, jlong referrer_tag,
                                                       jint referrer_instance, void* user_data);
int heap_compare(const void* a_obj, const void* b_obj);

// Tag of the class object at position `index` (from 0) of the loaded-class list.
jlong heap_class_tag(jint index);
// Whether instances of the class with this signature are charged to their referrers.
bool heap_charges_referrer(const char* signature);
// Turns a class signature into its Java name in place ("[Ljava/lang/String;" -> "[java.lang.String").
void heap_java_name(char* signature);
// How many of the sorted accumulators are reported.
jint heap_kept(const heap_item_t* items, jint n);
