// SPDX-License-Identifier: Apache-2.0
// Stack-trace cache of the sampling profiler: one entry per distinct stack
// (the same sequence of methods), counted, with the frame names resolved once
// when the entry is created. A stack the cache holds is looked up before
// anything is evicted; a new stack in a full cache evicts by a two-segment
// LRU that protects stacks seen more than once. All memory comes from JVMTI
// Allocate and, apart from frame arrays, lives until the process ends.
#pragma once

#include <jni.h>
#include <stdint.h>
#include <jvmti.h>

#include "platform.h"
#include "symbol.h"

enum { STACK_CACHE_BUCKETS = 65536 };

struct stack_item_t {
  jmethodID method;
  char* class_name;   // interned dotted name, or null
  char* method_name;  // interned, or null
  char* arg_string;   // interned SQL text of a statement frame, or null
};

struct cache_item_t {
  int bucket;
  cache_item_t* prev_hash;
  cache_item_t* next_hash;
  cache_item_t* prev_lru;
  cache_item_t* next_lru;  // also links the free list
  int state;               // thread state of the sample that created the entry
  int frame_count;
  stack_item_t* stack;     // frame 0 is the innermost frame
  jlong count;
  jlong size;
  int needs_filling;
};

// Guard: the cache takes no lock of its own, and every field of it, of its
// entries and of its symbol table is touched only by the one thread that
// holds the cache's owner's guard. Each cache has exactly one such guard:
// - a sampled profile (Profile.sample, clear, display): the monitor of its
//   Java Profile object, which every one of its natives runs under;
// - the allocation profile: AllocRecorder::lock (alloc_profile.cpp), because
//   its samples arrive on every allocating thread; the Java side's export and
//   clear of that cache take the same lock.
// Every profile_* function below must be called with that guard held.
struct lru_cache_t {
  cache_item_t** buckets;
  int capacity;
  int capacity1;  // target size of segment 1
  int size1;      // segment 1: entries seen once, most recent at the head
  cache_item_t* head1;
  cache_item_t* tail1;
  int size2;      // segment 2: entries seen at least twice, most recent hit at the head
  cache_item_t* head2;
  cache_item_t* tail2;
  cache_item_t* free_list;
  symbol_table_t* symbol_table;
};

extern "C" {
// A cache of `size` entries; null when size is not positive or memory is short.
HALVERIN_API lru_cache_t* profile_create(jvmtiEnv* jvmti, int size);
// Records one sampled stack with weight `size`.
HALVERIN_API void profile_add_stack(JNIEnv* jniEnv, jvmtiEnv* jvmti, lru_cache_t* cache, jvmtiStackInfo* info,
                                    jlong size);
// Forgets every entry; the interned names stay.
HALVERIN_API void profile_clear(jvmtiEnv* jvmti, lru_cache_t* cache);
// A Java array of at most `max` ProProfileEntry objects, most frequent first;
// null when the cache is empty or the export fails.
HALVERIN_API jobject profile_display(JNIEnv* jniEnv, jvmtiEnv* jvmti, lru_cache_t* cache, int max);
}

// The cache behind a Java handle.
inline lru_cache_t* stack_cache_of(jlong handle) {
  return reinterpret_cast<lru_cache_t*>(static_cast<intptr_t>(handle));
}

// As profile_display, heaviest first (by the sum of the samples' weights).
jobject stack_cache_display_weighted(JNIEnv* jniEnv, jvmtiEnv* jvmti, lru_cache_t* cache, int max);
