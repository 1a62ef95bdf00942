// SPDX-License-Identifier: Apache-2.0
// The bucket allocator: size classes, how blocks are cut, reuse, and what goes
// straight to the system allocator.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "halverin_os.h"
#include "jvm.h"
#include "memory_internal.h"

namespace {

// Counts the allocator's calls to the system allocator while alive.
struct SystemCalls {
  // The counters are static because the hooks are plain function pointers and carry no object.
  // Instances therefore share them, and each new one resets mallocs and frees but leaves last_size
  // as it was.
  static int mallocs;
  static int frees;
  static size_t last_size;
  static void* counting_malloc(size_t n) {
    mallocs++;
    last_size = n;
    return malloc(n);
  }
  static void counting_free(void* p) {
    frees++;
    free(p);
  }
  SystemCalls() {
    mallocs = frees = 0;
    halverin::g_qel_system_malloc = counting_malloc;
    halverin::g_qel_system_free = counting_free;
  }
  // Puts back malloc and free themselves, not whatever hooks were set before, so instances must
  // not be nested.
  ~SystemCalls() {
    halverin::g_qel_system_malloc = malloc;
    halverin::g_qel_system_free = free;
  }
};
int SystemCalls::mallocs;
int SystemCalls::frees;
size_t SystemCalls::last_size;

// The class number is an int at the start of the header, kChunkHeader bytes before the pointer the
// caller holds.
int header_bucket(void* p) { return *reinterpret_cast<int*>(static_cast<char*>(p) - halverin::kChunkHeader); }

// Allocates from one class until a fresh 64 KiB block has been cut, and
// returns every chunk of that block in allocation order.
std::vector<char*> cut_fresh_block(int size, std::vector<void*>& keep) {
  // Chunks released by earlier tests are handed out first, so this drains them until the system is
  // asked for memory. It needs a fresh SystemCalls with mallocs at 0. The limit of 300 is above
  // the 256 chunks that one block of the smallest class can leave behind.
  for (int i = 0; i < 300 && SystemCalls::mallocs == 0; i++) keep.push_back(qel_malloc(size));
  EXPECT_EQ(SystemCalls::mallocs, 1);
  std::vector<char*> block;
  // The allocation that triggered the refill is the first chunk of the new block. It moves from
  // keep to the result, and the caller allocates the remaining chunks itself.
  block.push_back(static_cast<char*>(keep.back()));
  keep.pop_back();
  return block;
}

}  // namespace

// A chunk is the size plus a 16-byte header, rounded up to a multiple of 256. So 500 becomes 516
// and takes 768, and 65536 / 768 gives 85 whole chunks with 256 bytes left over.
TEST(Memory, SmallClassesAreCutFrom64KBlocksTopDown) {
  struct Case {
    int size;
    int chunk;
    int per_block;
  } cases[] = {{224, 256, 256}, {500, 768, 85}, {4080, 4096, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SystemCalls calls;
    std::vector<void*> keep;
    std::vector<char*> block = cut_fresh_block(c.size, keep);
    EXPECT_EQ(SystemCalls::last_size, (size_t)halverin::kRefillBlock);
    for (int i = 1; i < c.per_block; i++) block.push_back(static_cast<char*>(qel_malloc(c.size)));
    EXPECT_EQ(SystemCalls::mallocs, 1) << "the rest of the block is served without the system";
    // Chunks are handed out from the top down, so the last one marks the start of the block. For
    // size 500 the first chunk lies at base + 84 * 768 = base + 64512.
    char* base = block.back() - halverin::kChunkHeader;
    for (int i = 0; i < c.per_block; i++) {
      char* chunk = block[i] - halverin::kChunkHeader;
      EXPECT_EQ(chunk, base + (c.per_block - 1 - i) * c.chunk) << "chunk " << i;
      EXPECT_LE(chunk + c.chunk, base + halverin::kRefillBlock) << "no chunk reaches past the block";
      EXPECT_EQ((uintptr_t)block[i] % 16, 0u);
      EXPECT_EQ(header_bucket(block[i]), c.chunk / 256);
    }
    void* next = qel_malloc(c.size);
    EXPECT_EQ(SystemCalls::mallocs, 2) << "a full class cuts another block";
    keep.push_back(next);
    for (char* p : block) keep.push_back(p);
    // Everything goes back while the counters are still alive, so the check below covers each
    // release.
    for (void* p : keep) qel_free(p);
    EXPECT_EQ(SystemCalls::frees, 0) << "small chunks are recycled, never freed";
  }
}

// All four sizes fit class 1 with their header, so they share one list. b was released last and
// comes out first, whatever size is asked for.
TEST(Memory, ReleasedChunkIsReusedLastInFirstOut) {
  void* a = qel_malloc(100);
  void* b = qel_malloc(200);
  qel_free(a);
  qel_free(b);
  EXPECT_EQ(qel_malloc(150), b);
  EXPECT_EQ(qel_malloc(10), a);
  qel_free(a);
  qel_free(b);
}

TEST(Memory, MiddleClassesGetAChunkOfTheirOwnAndRecycleIt) {
  SystemCalls calls;
  std::vector<void*> drained;
  // Empty the list of class 20 first, whatever earlier tests left there.
  void* p = nullptr;
  for (int i = 0; i < 100; i++) {
    p = qel_malloc(5000);
    if (SystemCalls::mallocs > 0) break;
    drained.push_back(p);
  }
  ASSERT_EQ(SystemCalls::mallocs, 1);
  EXPECT_EQ(SystemCalls::last_size, 5120u);
  EXPECT_EQ(header_bucket(p), 20);
  qel_free(p);
  // 4900 and 5000 both round up to 5120 once the header is added, which is 20 * 256.
  EXPECT_EQ(qel_malloc(4900), p) << "another size of the same class takes the released chunk";
  EXPECT_EQ(SystemCalls::mallocs, 1);
  EXPECT_EQ(SystemCalls::frees, 0);
  qel_free(p);
  for (void* d : drained) qel_free(d);
}

TEST(Memory, LargeRequestsBypassTheClasses) {
  // 65264 + 16 is 65280, exactly 255 * 256 and the top class. One byte more gets header -1 and
  // goes to the system.
  struct Case {
    int size;
    bool large;
  } cases[] = {{65264, false}, {65265, true}, {1 << 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SystemCalls calls;
    std::vector<void*> drained;
    void* p = nullptr;
    for (int i = 0; i < 100; i++) {
      p = qel_malloc(c.size);
      if (SystemCalls::mallocs > 0) break;
      drained.push_back(p);
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(header_bucket(p), c.large ? -1 : 255);
    // Filling the whole requested size must leave the header in front of p intact, since qel_free
    // reads it to choose between the list and the system.
    memset(p, 0xab, (size_t)c.size);
    qel_free(p);
    EXPECT_EQ(SystemCalls::frees, c.large ? 1 : 0);
    for (void* d : drained) qel_free(d);
  }
}

TEST(Memory, FailuresAndCorruptHeaders) {
  EXPECT_EQ(qel_malloc(-1), nullptr);
  {
    SystemCalls calls;
    // A request of 1 MiB is too large for any class, so it is sure to reach this failing hook. The
    // end of the scope restores malloc.
    halverin::g_qel_system_malloc = [](size_t) -> void* { return nullptr; };
    EXPECT_EQ(qel_malloc(1 << 20), nullptr);
  }
  // Class 300 is beyond the top class 255. The chunk is on the stack, so qel_free must report it
  // and neither list it nor pass it to free.
  alignas(16) char fake[64] = {};
  *reinterpret_cast<int*>(fake) = 300;
  halverin_test::StderrCapture cap;
  qel_free(fake + halverin::kChunkHeader);
  EXPECT_EQ(cap.finish(), "no bucket\n");
}
