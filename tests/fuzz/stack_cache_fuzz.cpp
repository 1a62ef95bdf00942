// SPDX-License-Identifier: Apache-2.0
// The profiler's stack cache and symbol table driven by any sequence of
// samples and clears, on a fake JVMTI table: Allocate fails where the input
// says, every block is tracked so a wrong or double Deallocate aborts, and
// the cache's lists, buckets and interned names are checked after each step.
// Input: capacity byte, allocation-failure period byte, names up to 0xFE
// (NUL-separated), then operations.
#include <jvmti.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "stack_cache.h"
#include "symbol.h"

namespace {

std::set<void*> g_blocks;
unsigned g_fail_period;  // every n-th Allocate fails; 0: none
unsigned g_allocations;
std::vector<std::string> g_names;

jvmtiError JNICALL fake_allocate(jvmtiEnv*, jlong size, unsigned char** mem) {
  *mem = nullptr;
  if (size < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
  if (g_fail_period != 0 && ++g_allocations % g_fail_period == 0) return JVMTI_ERROR_OUT_OF_MEMORY;
  if (size == 0) return JVMTI_ERROR_NONE;
  *mem = static_cast<unsigned char*>(malloc((size_t)size));
  g_blocks.insert(*mem);
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fake_deallocate(jvmtiEnv*, unsigned char* mem) {
  if (mem == nullptr) return JVMTI_ERROR_NONE;
  if (g_blocks.erase(mem) != 1) abort();  // not ours, or freed twice
  free(mem);
  return JVMTI_ERROR_NONE;
}

size_t method_index(jmethodID m) { return (size_t)reinterpret_cast<uintptr_t>(m) - 1; }

char* copy_out(jvmtiEnv* env, const std::string& s) {
  unsigned char* mem = nullptr;
  if (fake_allocate(env, (jlong)s.size() + 1, &mem) != JVMTI_ERROR_NONE || mem == nullptr) return nullptr;
  memcpy(mem, s.c_str(), s.size() + 1);
  return reinterpret_cast<char*>(mem);
}

// A method's class is named by one entry of the name list, its own name by the next.
jvmtiError JNICALL fake_declaring_class(jvmtiEnv*, jmethodID m, jclass* klass) {
  *klass = reinterpret_cast<jclass>(m);
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fake_class_signature(jvmtiEnv* env, jclass klass, char** signature, char** generic) {
  if (generic != nullptr) *generic = nullptr;
  *signature = copy_out(env, g_names[method_index(reinterpret_cast<jmethodID>(klass)) % g_names.size()]);
  return *signature != nullptr ? JVMTI_ERROR_NONE : JVMTI_ERROR_OUT_OF_MEMORY;
}

jvmtiError JNICALL fake_method_name(jvmtiEnv* env, jmethodID m, char** name, char** signature, char** generic) {
  if (signature != nullptr) *signature = nullptr;
  if (generic != nullptr) *generic = nullptr;
  *name = copy_out(env, g_names[(method_index(m) + 1) % g_names.size()]);
  return *name != nullptr ? JVMTI_ERROR_NONE : JVMTI_ERROR_OUT_OF_MEMORY;
}

// The dotted name the cache makes of a signature "Lpkg/Name;": at most 1021
// characters, never ending inside a multi-byte character.
std::string dotted(const std::string& signature) {
  size_t n = signature.size() < 1023 ? signature.size() : 1023;
  size_t len = n >= 2 ? n - 2 : 0;
  while (len > 0 && ((unsigned char)signature[1 + len] & 0xC0) == 0x80) len--;
  std::string s = signature.substr(n > 0 ? 1 : 0, len);
  for (char& c : s)
    if (c == '/') c = '.';
  return s;
}

size_t segment_length(cache_item_t* head, cache_item_t* tail) {
  size_t n = 0;
  cache_item_t* last = nullptr;
  for (cache_item_t* i = head; i != nullptr; i = i->next_lru, n++) {
    if (i->prev_lru != last || n > 100000) abort();
    last = i;
  }
  if (last != tail) abort();
  return n;
}

void check(lru_cache_t* cache) {
  if (segment_length(cache->head1, cache->tail1) != (size_t)cache->size1) abort();
  if (segment_length(cache->head2, cache->tail2) != (size_t)cache->size2) abort();
  if (cache->size1 + cache->size2 > cache->capacity) abort();
  cache_item_t* heads[] = {cache->head1, cache->head2};
  for (cache_item_t* head : heads) {
    for (cache_item_t* item = head; item != nullptr; item = item->next_lru) {
      bool found = false;
      for (cache_item_t* b = cache->buckets[item->bucket]; b != nullptr; b = b->next_hash) found |= b == item;
      if (!found || item->count < 1) abort();
      // Segment 2 holds exactly the entries seen more than once.
      if ((head == cache->head2) != (item->count > 1)) abort();
      for (int f = 0; f < item->frame_count; f++) {
        const stack_item_t& s = item->stack[f];
        const std::string& sig = g_names[method_index(s.method) % g_names.size()];
        if (s.class_name != nullptr && dotted(sig) != s.class_name) abort();
        if (s.method_name != nullptr && g_names[(method_index(s.method) + 1) % g_names.size()] != s.method_name)
          abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  jvmtiInterface_1_ table;
  memset(&table, 0, sizeof(table));
  table.Allocate = fake_allocate;
  table.Deallocate = fake_deallocate;
  table.GetMethodDeclaringClass = fake_declaring_class;
  table.GetClassSignature = fake_class_signature;
  table.GetMethodName = fake_method_name;
  _jvmtiEnv env_struct;
  env_struct.functions = &table;
  jvmtiEnv* jvmti = &env_struct;

  int capacity = data[0] % 8 + 1;
  g_fail_period = data[1] % 16 < 4 ? 0 : data[1] % 16;
  g_allocations = 0;
  g_names.clear();
  size_t i = 2;
  std::string name;
  for (; i < size && data[i] != 0xFE; i++) {
    if (data[i] == 0) {
      g_names.push_back(name);
      name.clear();
    } else {
      name += (char)data[i];
    }
  }
  g_names.push_back(name);
  i++;

  lru_cache_t* cache = profile_create(jvmti, capacity);
  if (cache != nullptr) {
    std::vector<jvmtiFrameInfo> frames;
    while (i < size) {
      uint8_t op = data[i++];
      if (op == 0xFF) {
        profile_clear(jvmti, cache);
      } else {
        int count = op % 9;
        frames.assign((size_t)count, jvmtiFrameInfo{});
        for (int f = 0; f < count; f++) {
          uint8_t m = i < size ? data[i++] : 0;
          frames[(size_t)f].method = reinterpret_cast<jmethodID>((uintptr_t)(m % 32) + 1);
        }
        jvmtiStackInfo info{};
        info.state = op;
        info.frame_count = count;
        info.frame_buffer = count > 0 ? frames.data() : nullptr;
        profile_add_stack(nullptr, jvmti, cache, &info, op);
      }
      check(cache);
    }
    // Interning: equal text gives the one pointer, whatever table path is taken.
    for (const std::string& n : g_names) {
      char* a = symbol_table_add(jvmti, cache->symbol_table, n.c_str());
      char* b = symbol_table_add(jvmti, cache->symbol_table, n.c_str());
      if (a != nullptr && (b != a || n != a)) abort();
    }
  }
  // Nothing of the cache is ever released by its code: the harness frees it all.
  for (void* p : g_blocks) free(p);
  g_blocks.clear();
  return 0;
}
