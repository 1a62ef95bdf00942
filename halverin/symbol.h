// SPDX-License-Identifier: Apache-2.0
// Interned strings of the sampling profiler: every distinct string is stored
// once, so cache entries can hold plain pointers that never dangle and are
// never freed. All memory comes from JVMTI Allocate, which outlives the
// environment that obtained it; nothing is ever released.
#pragma once

#include <jvmti.h>

#include "platform.h"

enum { SYMBOL_BUCKETS = 65536 };

struct symbol_t {
  symbol_t* next;
  char* name;
};

// Fixed bucket array indexed by the 16-bit string hash; never grows.
struct symbol_table_t {
  symbol_t* buckets[SYMBOL_BUCKETS];
};

extern "C" {
HALVERIN_API symbol_table_t* symbol_table_create(jvmtiEnv* jvmti);
// The table's pointer for a string equal to `name`, added if new; null when
// the copy cannot be made (the table is then unchanged).
HALVERIN_API char* symbol_table_add(jvmtiEnv* jvmti, symbol_table_t* symbol_table, const char* name);
}
