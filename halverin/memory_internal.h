// SPDX-License-Identifier: Apache-2.0
// Seams of the bucket allocator for tests: the system allocator it calls.
#pragma once

#include <stddef.h>

namespace halverin {

constexpr int kChunkHeader = 16;
constexpr int kRefillBlock = 65536;

extern void* (*g_qel_system_malloc)(size_t size);
extern void (*g_qel_system_free)(void* p);

}  // namespace halverin
