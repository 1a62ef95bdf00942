// SPDX-License-Identifier: Apache-2.0
// What the stack cache's own files share and nothing else calls: the frame
// resolution of a new or re-filled entry, and the statement-text capture it
// runs for a statement frame. The caller holds the cache's guard (see
// stack_cache.h), as for every other operation on the cache.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "stack_cache.h"

// Copies the sample's methods into the entry's frames and resolves each
// frame's names (and a statement frame's text).
void stack_cache_fill_frames(JNIEnv* env, jvmtiEnv* jvmti, lru_cache_t* cache, jvmtiStackInfo* info,
                             cache_item_t* item);

// Resolves the names of frame `depth` (a frame of `thread`) into `stack`.
void fill_stack_entry(JNIEnv* env, jvmtiEnv* jvmti, lru_cache_t* cache, symbol_table_t* symbol_table, jthread thread,
                      cache_item_t* item, stack_item_t* stack, int depth);

// Captures the SQL text of statement frame `depth` of `thread` into `stack`,
// or marks the entry for re-filling when the thread moved on meanwhile.
void fill_arg_value(JNIEnv* env, jvmtiEnv* jvmti, jthread thread, lru_cache_t* cache, cache_item_t* item,
                    stack_item_t* stack, int depth);
