// SPDX-License-Identifier: Apache-2.0
// Unit symbol of libhalverin: the profiler's string interning table.
#include "symbol.h"

#include <stdint.h>
#include <string.h>

#include "jni_jvmti.h"

// Bytes are taken as signed 8-bit values, as Java's byte is; the arithmetic
// is unsigned so the 32-bit wrap-around is defined.
static int symbol_hash(const char* string) {
  uint32_t h = 37;
  for (const char* p = string; *p != '\0'; p++)
    h = h * 65521u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
  return static_cast<int>(h & 0xFFFF);
}

symbol_table_t* symbol_table_create(jvmtiEnv* jvmti) {
  if (jvmti == nullptr) return nullptr;
  auto* table = static_cast<symbol_table_t*>(jvmti_allocate(jvmti, sizeof(symbol_table_t)));
  if (table == nullptr) return nullptr;
  for (symbol_t*& head : table->buckets) head = nullptr;
  return table;
}

char* symbol_table_add(jvmtiEnv* jvmti, symbol_table_t* symbol_table, const char* name) {
  if (jvmti == nullptr || symbol_table == nullptr || name == nullptr) return nullptr;
  symbol_t** bucket = &symbol_table->buckets[symbol_hash(name)];
  for (symbol_t* s = *bucket; s != nullptr; s = s->next) {
    if (strcmp(s->name, name) == 0) return s->name;
  }
  auto* symbol = static_cast<symbol_t*>(jvmti_allocate(jvmti, sizeof(symbol_t)));
  if (symbol == nullptr) return nullptr;
  size_t len = strlen(name) + 1;
  auto* copy = static_cast<char*>(jvmti_allocate(jvmti, static_cast<jlong>(len)));
  if (copy == nullptr) {
    // Nothing is linked yet, so the table stays exactly as it was.
    jvmti_deallocate(jvmti, symbol);
    return nullptr;
  }
  memcpy(copy, name, len);
  symbol->name = copy;
  symbol->next = *bucket;
  *bucket = symbol;
  return copy;
}
