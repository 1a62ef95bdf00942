// SPDX-License-Identifier: Apache-2.0
// Unit stack_cache of libhalverin: the sampling profiler's stack-trace cache
// itself (entries, bucket chains, the two segments, eviction). Frame names,
// the statement text and the export live in the stack_cache_* files beside it.
#include "stack_cache.h"

#include <stdint.h>
#include <string.h>

#include "jni_jvmti.h"
#include "stack_cache_internal.h"

// Only method identities enter the hash; locations and thread state do not.
// Unsigned arithmetic gives the 32-bit wrap-around without undefined behaviour.
static int profile_hash_code(jvmtiStackInfo* info) {
  uint32_t h = 37;
  for (int i = 0; i < info->frame_count; i++) {
    auto m = static_cast<int32_t>(reinterpret_cast<uintptr_t>(info->frame_buffer[i].method));
    h = 65521u * h + 137u * static_cast<uint32_t>(m);
    h = 65521u * h + 137u * static_cast<uint32_t>(m >> 16);
  }
  return static_cast<int>(h & 0xFFFF);
}

// Outermost frames differ most often between stacks of one bucket, so the
// comparison starts there.
static int profile_equals(cache_item_t* item, jvmtiStackInfo* info) {
  if (item->frame_count != info->frame_count) return 0;
  for (int i = info->frame_count - 1; i >= 0; i--) {
    if (item->stack[i].method != info->frame_buffer[i].method) return 0;
  }
  return 1;
}

static void segment_unlink(cache_item_t*& head, cache_item_t*& tail, cache_item_t* item) {
  if (item->prev_lru != nullptr) item->prev_lru->next_lru = item->next_lru;
  else head = item->next_lru;
  if (item->next_lru != nullptr) item->next_lru->prev_lru = item->prev_lru;
  else tail = item->prev_lru;
  item->prev_lru = item->next_lru = nullptr;
}

static void segment_push(cache_item_t*& head, cache_item_t*& tail, cache_item_t* item) {
  item->prev_lru = nullptr;
  item->next_lru = head;
  if (head != nullptr) head->prev_lru = item;
  else tail = item;
  head = item;
}

static void bucket_unlink(lru_cache_t* cache, cache_item_t* item) {
  if (item->prev_hash != nullptr) item->prev_hash->next_hash = item->next_hash;
  else cache->buckets[item->bucket] = item->next_hash;
  if (item->next_hash != nullptr) item->next_hash->prev_hash = item->prev_hash;
  item->prev_hash = item->next_hash = nullptr;
}

static void bucket_push(lru_cache_t* cache, cache_item_t* item) {
  cache_item_t*& head = cache->buckets[item->bucket];
  item->prev_hash = nullptr;
  item->next_hash = head;
  if (head != nullptr) head->prev_hash = item;
  head = item;
}

static void release_frames(jvmtiEnv* jvmti, cache_item_t* item) {
  jvmti_deallocate(jvmti, item->stack);
  item->stack = nullptr;
}

static void free_push(lru_cache_t* cache, cache_item_t* item) {
  item->prev_lru = nullptr;
  item->next_lru = cache->free_list;
  cache->free_list = item;
}

// Segment 1 keeps about half the capacity for stacks seen once; stacks seen
// repeatedly are evicted only while segment 1 is short of its share.
static void profile_remove_tail(jvmtiEnv* jvmti, lru_cache_t* cache) {
  bool from1 = cache->size1 >= cache->capacity1 ? cache->tail1 != nullptr : cache->tail2 == nullptr;
  cache_item_t* victim = from1 ? cache->tail1 : cache->tail2;
  if (victim == nullptr) return;
  if (from1) {
    cache->size1--;
    segment_unlink(cache->head1, cache->tail1, victim);
  } else {
    cache->size2--;
    segment_unlink(cache->head2, cache->tail2, victim);
  }
  bucket_unlink(cache, victim);
  release_frames(jvmti, victim);
  free_push(cache, victim);
}

// Called after the hit was counted: a count of 2 means the entry was in segment 1.
static void update_lru(lru_cache_t* cache, cache_item_t* item) {
  if (item->count == 2) {
    segment_unlink(cache->head1, cache->tail1, item);
    cache->size1--;
    segment_push(cache->head2, cache->tail2, item);
    cache->size2++;
  } else if (cache->head2 != item) {
    segment_unlink(cache->head2, cache->tail2, item);
    segment_push(cache->head2, cache->tail2, item);
  }
}

lru_cache_t* profile_create(jvmtiEnv* jvmti, int size) {
  // A cache without entries would have no victim to evict.
  if (jvmti == nullptr || size <= 0) return nullptr;
  auto* cache = static_cast<lru_cache_t*>(jvmti_allocate(jvmti, sizeof(lru_cache_t)));
  if (cache == nullptr) return nullptr;
  memset(cache, 0, sizeof(*cache));
  cache->capacity = size;
  cache->capacity1 = size / 2;
  cache->buckets =
      static_cast<cache_item_t**>(jvmti_allocate(jvmti, STACK_CACHE_BUCKETS * (jlong)sizeof(cache_item_t*)));
  auto* entries = static_cast<cache_item_t*>(jvmti_allocate(jvmti, size * (jlong)sizeof(cache_item_t)));
  // The symbol table comes last: it has no release of its own.
  if (cache->buckets != nullptr && entries != nullptr) cache->symbol_table = symbol_table_create(jvmti);
  if (cache->symbol_table == nullptr) {
    jvmti_deallocate(jvmti, entries);
    jvmti_deallocate(jvmti, cache->buckets);
    jvmti_deallocate(jvmti, cache);
    return nullptr;
  }
  for (int i = 0; i < STACK_CACHE_BUCKETS; i++) cache->buckets[i] = nullptr;
  memset(entries, 0, size * sizeof(cache_item_t));
  for (int i = 0; i < size; i++) free_push(cache, &entries[i]);
  return cache;
}

void profile_add_stack(JNIEnv* jniEnv, jvmtiEnv* jvmti, lru_cache_t* cache, jvmtiStackInfo* info, jlong size) {
  if (jvmti == nullptr || cache == nullptr || info == nullptr || info->frame_count < 0 ||
      (info->frame_count > 0 && info->frame_buffer == nullptr))
    return;
  int hash = profile_hash_code(info);
  cache_item_t* item = cache->buckets[hash];
  while (item != nullptr && !profile_equals(item, info)) item = item->next_hash;
  if (item != nullptr) {
    item->count += 1;
    item->size += size;
    update_lru(cache, item);
    if (item->needs_filling) {
      item->needs_filling = 0;
      stack_cache_fill_frames(jniEnv, jvmti, cache, info, item);
    }
    return;
  }

  // Room is made only for a stack the cache does not hold: a hit never
  // evicts, so a full cache keeps counting the stacks it has, and the victim
  // can never be the stack being recorded.
  if (cache->free_list == nullptr) profile_remove_tail(jvmti, cache);
  item = cache->free_list;
  if (item == nullptr) return;
  cache->free_list = item->next_lru;
  memset(item, 0, sizeof(*item));
  item->state = info->state;
  item->frame_count = info->frame_count;
  if (info->frame_count > 0) {
    jlong bytes = info->frame_count * (jlong)sizeof(stack_item_t);
    item->stack = static_cast<stack_item_t*>(jvmti_allocate(jvmti, bytes));
    if (item->stack == nullptr) {
      // The sample is dropped; the entry was never linked anywhere else.
      free_push(cache, item);
      return;
    }
    memset(item->stack, 0, static_cast<size_t>(bytes));
  }
  stack_cache_fill_frames(jniEnv, jvmti, cache, info, item);
  item->bucket = hash;
  bucket_push(cache, item);
  segment_push(cache->head1, cache->tail1, item);
  cache->size1++;
  item->count = 1;
  item->size = size;
}

void profile_clear(jvmtiEnv* jvmti, lru_cache_t* cache) {
  if (jvmti == nullptr || cache == nullptr) return;
  cache_item_t* heads[] = {cache->head1, cache->head2};
  for (cache_item_t* head : heads) {
    cache_item_t* next = nullptr;
    for (cache_item_t* item = head; item != nullptr; item = next) {
      next = item->next_lru;
      release_frames(jvmti, item);
      item->prev_hash = item->next_hash = nullptr;
      free_push(cache, item);
    }
  }
  cache->head1 = cache->tail1 = cache->head2 = cache->tail2 = nullptr;
  cache->size1 = cache->size2 = 0;
  for (int i = 0; i < STACK_CACHE_BUCKETS; i++) cache->buckets[i] = nullptr;
}
