// SPDX-License-Identifier: Apache-2.0
// Bucket allocator for the long-lived small records (listeners, select
// managers, TLS configurations). Size classes of 256 bytes; the small classes
// are cut from 64 KiB blocks, and released chunks are recycled, never freed.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "halverin_os.h"
#include "memory_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

struct alignas(16) chunk_t {
  int bucket;
  chunk_t* next;
};
static_assert(sizeof(chunk_t) == halverin::kChunkHeader, "header keeps 16-byte alignment");

constexpr int kClasses = 256;
constexpr int kClassSize = 256;
constexpr int kMaxClassed = 65280;
constexpr int kMaxCut = 4096;

chunk_t* buckets[kClasses];
pthread_mutex_t mem_lock = PTHREAD_MUTEX_INITIALIZER;

int get_bucket(int size) { return (size + halverin::kChunkHeader + kClassSize - 1) / kClassSize; }

int get_chunk_size(int size) { return get_bucket(size) * kClassSize; }

void* payload(chunk_t* c) { return reinterpret_cast<char*>(c) + halverin::kChunkHeader; }

// Released chunks are recycled, never returned to the system, so the address
// sanitizer would not see a use after qel_free; their payload is poisoned
// while they wait on a free list.
void set_chunk_usable(chunk_t* c, bool usable) {
#if defined(__SANITIZE_ADDRESS__)
  size_t n = (size_t)(c->bucket * kClassSize - halverin::kChunkHeader);
  if (usable)
    ASAN_UNPOISON_MEMORY_REGION(payload(c), n);
  else
    ASAN_POISON_MEMORY_REGION(payload(c), n);
#else
  (void)c;
  (void)usable;
#endif
}

void* qel_init_bucket(int size, int alloc_size) {
  int i = get_bucket(size);
  pthread_mutex_lock(&mem_lock);
  char* block = static_cast<char*>(halverin::g_qel_system_malloc(halverin::kRefillBlock));
  if (block == nullptr) {
    pthread_mutex_unlock(&mem_lock);
    return nullptr;
  }
  int k = halverin::kRefillBlock / alloc_size;
  chunk_t* prev = buckets[i];
  for (int n = 0; n < k; n++) {
    chunk_t* c = reinterpret_cast<chunk_t*>(block + n * alloc_size);
    c->bucket = i;
    c->next = prev;
    prev = c;
  }
  // prev is now the top chunk: hand it out, the one below becomes the head.
  chunk_t* top = prev;
  buckets[i] = top->next;
  top->next = nullptr;
  pthread_mutex_unlock(&mem_lock);
  return payload(top);
}

}  // namespace

namespace halverin {
void* (*g_qel_system_malloc)(size_t size) = malloc;
void (*g_qel_system_free)(void* p) = free;
}  // namespace halverin

extern "C" {

void* qel_malloc(int size) {
  if (size < 0) return nullptr;
  if (size > kMaxClassed - halverin::kChunkHeader) {
    chunk_t* c = static_cast<chunk_t*>(halverin::g_qel_system_malloc((size_t)size + halverin::kChunkHeader));
    if (c == nullptr) return nullptr;
    c->bucket = -1;
    c->next = nullptr;
    return payload(c);
  }
  int i = get_bucket(size);
  pthread_mutex_lock(&mem_lock);
  chunk_t* c = buckets[i];
  if (c != nullptr) {
    buckets[i] = c->next;
    pthread_mutex_unlock(&mem_lock);
    c->next = nullptr;
    set_chunk_usable(c, true);
    return payload(c);
  }
  pthread_mutex_unlock(&mem_lock);
  if (size + halverin::kChunkHeader <= kMaxCut) return qel_init_bucket(size, get_chunk_size(size));
  c = static_cast<chunk_t*>(halverin::g_qel_system_malloc((size_t)get_chunk_size(size)));
  if (c == nullptr) return nullptr;
  c->bucket = i;
  c->next = nullptr;
  return payload(c);
}

void qel_free(void* v_data) {
  if (v_data == nullptr) return;
  chunk_t* c = reinterpret_cast<chunk_t*>(static_cast<char*>(v_data) - halverin::kChunkHeader);
  if (c->bucket == -1) {
    halverin::g_qel_system_free(c);
    return;
  }
  if (c->bucket < 0 || c->bucket >= kClasses) {
    fprintf(stderr, "no bucket\n");
    return;
  }
  set_chunk_usable(c, false);  // before it is on the list: another thread may take it at once
  pthread_mutex_lock(&mem_lock);
  c->next = buckets[c->bucket];
  buckets[c->bucket] = c;
  pthread_mutex_unlock(&mem_lock);
}

}  // extern "C"
