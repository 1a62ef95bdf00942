// SPDX-License-Identifier: Apache-2.0
// The dump's walk (FollowReferences) made ready: the kind of every class, the
// census of the objects it never visits, the estimate of its memory, and the
// tags it leaves cleared.
#include <string.h>

#include "heap.h"

unsigned char* heap_allocate_zeroed(jvmtiEnv* jvmti, jlong bytes) {
  unsigned char* mem = nullptr;
  if (jvmti->Allocate(bytes, &mem) != JVMTI_ERROR_NONE || mem == nullptr) return nullptr;
  memset(mem, 0, size_t(bytes));
  return mem;
}

// The walk's per-class arrays: an instance size, a usual path and a kind.
constexpr jlong HEAP_WALK_CLASS_BYTES = jlong(sizeof(jlong) + sizeof(heap_path_t) + 1);

// Whether instances of class `i` hold no reference in any field of their
// own or inherited: then nothing is ever reached through one. `state` keeps
// what is known per class (0 not yet, 1 leaf, 2 not, 3 being decided).
static bool heap_leaf(JNIEnv* env, jvmtiEnv* jvmti, const heap_item_t* items, jint tracked, unsigned char* state,
                      jint i) {
  if (state[i] == 1 || state[i] == 2) return state[i] == 1;
  if (state[i] == 3) return false;  // a circle would be a broken class list
  state[i] = 3;
  jclass cl = items[i].cl;
  bool leaf = cl != nullptr;
  jint count = 0;
  jfieldID* fields = nullptr;
  if (leaf && jvmti->GetClassFields(cl, &count, &fields) != JVMTI_ERROR_NONE) {
    leaf = false;
    fields = nullptr;
  }
  for (jint f = 0; leaf && f < count; f++) {
    jint modifiers = 0;
    char* sig = nullptr;
    if (jvmti->GetFieldModifiers(cl, fields[f], &modifiers) != JVMTI_ERROR_NONE) {
      leaf = false;
    } else if ((modifiers & 0x0008) == 0) {  // ACC_STATIC: a class's own data, not its instances'
      if (jvmti->GetFieldName(cl, fields[f], nullptr, &sig, nullptr) != JVMTI_ERROR_NONE || sig == nullptr ||
          sig[0] == 'L' || sig[0] == '[')
        leaf = false;
      if (sig != nullptr) jvmti->Deallocate(reinterpret_cast<unsigned char*>(sig));
    }
  }
  if (fields != nullptr) jvmti->Deallocate(reinterpret_cast<unsigned char*>(fields));
  if (leaf) {
    jclass super = env->GetSuperclass(cl);
    if (super != nullptr) {
      jlong tag = 0;
      if (jvmti->GetTag(super, &tag) != JVMTI_ERROR_NONE || tag < 1 || tag > tracked) {
        leaf = false;
      } else {
        leaf = heap_leaf(env, jvmti, items, tracked, state, jint(tag - 1));
      }
      env->DeleteLocalRef(super);
    }
  }
  state[i] = leaf ? 1 : 2;
  return leaf;
}

namespace {

struct heap_census_t {
  heap_walk_t* walk;
  jlong pushed;  // objects the walk's stack may hold
  jlong bytes;   // of every object on the heap
};

// The full collection before the census touches the collector's marking
// bitmap, which the first collection after start-up makes resident: about a
// byte per 32 bytes of heap in use (ParallelGC's two bits per word; G1 needs
// half of that).
constexpr jlong HEAP_GC_BYTES_PER = 32;

// Bytes per object for the walk's stack of objects still to visit: a
// reference per entry, in an array that grows by doubling, so up to twice the
// entries it holds, beside the old array while it is copied.
constexpr jlong HEAP_STACK_BYTES = 16;

}  // namespace

// Counts every object of a leaf class, which the walk never visits, and the
// objects the walk may hold in its stack. The collection before it leaves only
// what survives a full collection, as the JVM's class histogram counts.
static jint JNICALL heap_census_callback(jlong class_tag, jlong size, jlong*, jint, void* user_data) {
  auto* census = static_cast<heap_census_t*>(user_data);
  heap_item_t* item = heap_item(census->walk->reach, class_tag);
  census->bytes += size;
  if (item == nullptr) return 0;
  heap_kind_t k = heap_kind_of(census->walk, class_tag);
  if (k == HEAP_LEAF || k == HEAP_PRIMITIVE_ARRAY) {
    heap_count_size(item, size);
  } else {
    census->pushed += 1;
  }
  return 0;
}

static jvmtiError heap_iterate(jvmtiEnv* jvmti, jint filter, jvmtiHeapIterationCallback callback, void* user_data);

heap_walk_result_t heap_walk_follow(JNIEnv* env, jvmtiEnv* jvmti, heap_item_t* items, jint tracked, jlong limit,
                                    jlong* estimate, jlong* tagged) {
  jint n = tracked > 0 ? tracked : 1;
  unsigned char* mem = heap_allocate_zeroed(jvmti, HEAP_WALK_CLASS_BYTES * n);
  if (mem == nullptr) return HEAP_WALK_FAILED;
  heap_walk_t walk{{items, tracked},
                   reinterpret_cast<jlong*>(mem),
                   mem + (sizeof(jlong) + sizeof(heap_path_t)) * n,
                   reinterpret_cast<heap_path_t*>(mem + sizeof(jlong) * n),
                   0,
                   0,
                   0,
                   -1,
                   false};
  // The usual paths are not needed before the walk: their room holds the
  // leaf states meanwhile.
  unsigned char* leaf_state = reinterpret_cast<unsigned char*>(walk.usual);
  for (jint i = 0; i < tracked; i++) {
    // A class whose signature cannot be read is charged to nobody, as its
    // accumulator says; its instances are then counted as application objects.
    walk.kind[i] = HEAP_APP;
    char* sig = nullptr;
    if (items[i].cl == nullptr || jvmti->GetClassSignature(items[i].cl, &sig, nullptr) != JVMTI_ERROR_NONE ||
        sig == nullptr)
      continue;
    heap_kind_t k = heap_kind(sig);
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(sig));
    if (!items[i].charge_referrer && k != HEAP_APP) k = HEAP_APP;
    if ((k == HEAP_APP || k == HEAP_LIBRARY) && heap_leaf(env, jvmti, items, tracked, leaf_state, i)) k = HEAP_LEAF;
    walk.kind[i] = k;
  }
  memset(walk.usual, 0, sizeof(heap_path_t) * size_t(n));
  heap_walk_result_t result = HEAP_WALK_FAILED;
  heap_census_t census{&walk, 0, 0};
  jvmti->ForceGarbageCollection();
  if (heap_iterate(jvmti, 0, heap_census_callback, &census) == JVMTI_ERROR_NONE) {
    *estimate = census.pushed * HEAP_STACK_BYTES + census.bytes / HEAP_GC_BYTES_PER +
                jlong(tracked) * (jlong(sizeof(heap_item_t)) + HEAP_WALK_CLASS_BYTES);
    if (limit >= 0 && *estimate > limit) {
      result = HEAP_WALK_OVER_LIMIT;
    } else {
      walk.max_tagged = limit >= 0 ? (limit - *estimate) / HEAP_TAG_BYTES : -1;
      jvmtiHeapCallbacks callbacks;
      memset(&callbacks, 0, sizeof(callbacks));
      callbacks.heap_reference_callback = heap_reference_callback;
      jvmtiError err = jvmti->FollowReferences(0, nullptr, nullptr, &callbacks, &walk);
      result = err != JVMTI_ERROR_NONE ? HEAP_WALK_FAILED : walk.over_limit ? HEAP_WALK_OVER_LIMIT : HEAP_WALK_DONE;
      if (walk.over_limit) *estimate += (walk.max_tagged + 1) * HEAP_TAG_BYTES;
    }
  }
  jvmti->Deallocate(mem);
  *tagged = walk.tagged;
  // A walk that did not finish counted only some objects: nothing of it is kept.
  if (result != HEAP_WALK_DONE) {
    for (jint i = 0; i < tracked; i++) items[i].count = items[i].self_size = items[i].child_size = 0;
  }
  return result;
}

static jint JNICALL heap_untag_callback(jlong, jlong, jlong* tag_ptr, jint, void*) {
  if (tag_ptr != nullptr) *tag_ptr = 0;
  return 0;
}

// One pass over every object of the heap, as the filter lets through.
static jvmtiError heap_iterate(jvmtiEnv* jvmti, jint filter, jvmtiHeapIterationCallback callback, void* user_data) {
  jvmtiHeapCallbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.heap_iteration_callback = callback;
  return jvmti->IterateThroughHeap(filter, nullptr, &callbacks, user_data);
}

void heap_clear_tags(jvmtiEnv* jvmti) { heap_iterate(jvmti, JVMTI_HEAP_FILTER_UNTAGGED, heap_untag_callback, nullptr); }
