// SPDX-License-Identifier: Apache-2.0
// The profiler's string interning table: one stored copy per distinct string,
// found in the bucket of its 16-bit hash, and a table left untouched when a
// copy cannot be made.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "profile_test_env.h"
#include "symbol.h"

using profile_test::counters;
using profile_test::reset_counters;
using profile_test::TestJvmti;

namespace {

std::vector<std::string> chain(const symbol_table_t* table, int bucket) {
  std::vector<std::string> names;
  for (const symbol_t* s = table->buckets[bucket]; s != nullptr && names.size() < 100; s = s->next)
    names.push_back(s->name);
  return names;
}

int symbol_count(const symbol_table_t* table) {
  int n = 0;
  for (const symbol_t* head : table->buckets)
    for (const symbol_t* s = head; s != nullptr; s = s->next) n++;
  return n;
}

}  // namespace

TEST(SymbolTable, EqualStringsShareOneCopyInTheirHashBucket) {
  TestJvmti jvmti;
  symbol_table_t* table = symbol_table_create(jvmti.get());
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(symbol_count(table), 0);
  struct Case {
    std::string text;
    int bucket;
  } cases[] = {
      {"a", 65078},
      {"abc", 26651},
      {"\xE9", 64958},  // bytes above 0x7F count as negative
      {"", 37},
      {"com.quendo.sql.UserStatement", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string first = c.text, second = c.text;  // distinct buffers, equal text
    char* p = symbol_table_add(jvmti.get(), table, first.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, first.c_str());
    EXPECT_EQ(std::string(p), c.text);
    first.assign("overwritten");  // the table keeps its own copy
    EXPECT_EQ(std::string(p), c.text);
    EXPECT_EQ(symbol_table_add(jvmti.get(), table, second.c_str()), p);
    if (c.bucket >= 0) {
      ASSERT_NE(table->buckets[c.bucket], nullptr);
      EXPECT_EQ(table->buckets[c.bucket]->name, p);
    }
  }
  EXPECT_EQ(symbol_count(table), 5);
}

TEST(SymbolTable, CollidingStringsAreAllKept) {
  TestJvmti jvmti;
  symbol_table_t* table = symbol_table_create(jvmti.get());
  ASSERT_NE(table, nullptr);
  // 37 * 65521^2 + c1 * 65521 + c2 is 8325 - 15 * c1 + c2 modulo 65536:
  // all three land in bucket 7415.
  const char* names[] = {"AA", "BP", "C_"};
  char* stored[3];
  for (int i = 0; i < 3; i++) stored[i] = symbol_table_add(jvmti.get(), table, names[i]);
  EXPECT_EQ(chain(table, 7415), (std::vector<std::string>{"C_", "BP", "AA"}));
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(names[i]);
    ASSERT_NE(stored[i], nullptr);
    EXPECT_STREQ(stored[i], names[i]);
    EXPECT_EQ(symbol_table_add(jvmti.get(), table, names[i]), stored[i]);
  }
  EXPECT_EQ(symbol_count(table), 3);
}

TEST(SymbolTable, FailedAllocationLeavesTheBucketUnchanged) {
  TestJvmti jvmti;
  symbol_table_t* table = symbol_table_create(jvmti.get());
  ASSERT_NE(table, nullptr);
  char* aa = symbol_table_add(jvmti.get(), table, "AA");
  ASSERT_NE(aa, nullptr);
  symbol_t* head = table->buckets[7415];
  // Allocation 1 is the entry, 2 the copy of the text.
  for (int fail_at : {1, 2}) {
    SCOPED_TRACE(fail_at);
    reset_counters(fail_at);
    EXPECT_EQ(symbol_table_add(jvmti.get(), table, "BP"), nullptr);
    EXPECT_EQ(counters().allocations, fail_at);
    EXPECT_EQ(counters().deallocations, fail_at - 1);  // no entry is left behind
    EXPECT_EQ(table->buckets[7415], head);
    EXPECT_EQ(head->next, nullptr);
    EXPECT_EQ(symbol_count(table), 1);
  }
  reset_counters();
  char* bp = symbol_table_add(jvmti.get(), table, "BP");  // a later call tries again
  ASSERT_NE(bp, nullptr);
  EXPECT_STREQ(bp, "BP");
  EXPECT_EQ(chain(table, 7415), (std::vector<std::string>{"BP", "AA"}));
  EXPECT_EQ(symbol_table_add(jvmti.get(), table, "AA"), aa);

  reset_counters(1);
  EXPECT_EQ(symbol_table_create(jvmti.get()), nullptr);
}
