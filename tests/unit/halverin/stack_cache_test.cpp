// SPDX-License-Identifier: Apache-2.0
// The stack-trace cache, driven with hand-made stacks of real method ids: one
// entry per method sequence, the two-segment eviction, name resolution, the
// export to Java and clearing. Every step is followed by a full check of the
// cache's lists and bucket chains.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "stack_cache.h"
#include "profile_test_env.h"

using halverin_test::env;
using halverin_test::take_exception;
using profile_test::counters;
using profile_test::reset_counters;
using profile_test::add_stack;
using profile_test::Stack;
using profile_test::method_of_new_class;
using profile_test::TestJvmti;

namespace {

using profile_test::kRunnable;
const jint kWaiting = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_WAITING | JVMTI_THREAD_STATE_WAITING_INDEFINITELY;
// Both method_name and java_string return this text when they have no string to read, so a missing
// name can be compared as an ordinary string and still differs from an empty one.
const char kNull[] = "<null>";

// Keeps the local references a test makes from piling up on the main thread.
class LocalFrame {
 public:
  // Room for at least 256 local references is asked for. The destructor pops the frame and keeps
  // no result, so every local reference made while this object lives is gone at the end of its
  // scope, on an early return from a failed ASSERT too.
  LocalFrame() { env()->PushLocalFrame(256); }
  ~LocalFrame() { env()->PopLocalFrame(nullptr); }
};

// Returns the method ids in the order JVMTI lists them, or an empty vector when the class or its
// methods cannot be had. The array belongs to JVMTI, so it is copied out before being deallocated.
// Dropping the class reference does not invalidate the ids as long as the class stays loaded.
std::vector<jmethodID> methods_of(jvmtiEnv* jvmti, const char* class_name) {
  std::vector<jmethodID> out;
  jclass cls = env()->FindClass(class_name);
  if (cls == nullptr) return out;
  jint n = 0;
  jmethodID* methods = nullptr;
  if (jvmti->GetClassMethods(cls, &n, &methods) == JVMTI_ERROR_NONE) {
    out.assign(methods, methods + n);
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(methods));
  }
  env()->DeleteLocalRef(cls);
  return out;
}

// Asks JVMTI directly rather than the cache, which gives the tests an independent value to compare
// cached names with. The text is copied before its buffer is handed back.
std::string method_name(jvmtiEnv* jvmti, jmethodID m) {
  char* name = nullptr;
  if (jvmti->GetMethodName(m, &name, nullptr, nullptr) != JVMTI_ERROR_NONE) return kNull;
  std::string s(name);
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
  return s;
}

// The bucket of a method sequence. Only the low 16 bits of the hash matter,
// so it can be kept reduced modulo 65536 after every step.
int stack_hash(const Stack& stack) {
  // The start value 37 is also the result for a stack without frames. Each id is mixed in twice,
  // first by its low 16 bits and then by the next 16. For one id with low bits 0x00020001, the
  // first step gives (37 * 65521 + 137 * 131073) & 0xFFFF = 65118, and the second gives (65118 *
  // 65521 + 137 * 2) & 0xFFFF = 6544.
  int64_t h = 37;
  for (jmethodID id : stack) {
    // Only the low 32 bits of the id take part, taken as signed, so the shift below carries the
    // sign along. The mask still brings a negative sum into 0 to 65535.
    int64_t low = static_cast<int32_t>(reinterpret_cast<intptr_t>(id));
    h = (h * 65521 + 137 * low) & 0xFFFF;
    h = (h * 65521 + 137 * (low >> 16)) & 0xFFFF;
  }
  return static_cast<int>(h);
}

// Identity is the sequence of method ids alone; names, state and counts are ignored. Comparing the
// lengths first keeps the loop within the item's array and means that the null array of an entry
// without frames is never read.
bool same_stack(const cache_item_t* item, const Stack& stack) {
  if (item->frame_count != (int)stack.size()) return false;
  for (size_t i = 0; i < stack.size(); i++)
    if (item->stack[i].method != stack[i]) return false;
  return true;
}

// Walks the two segments instead of the bucket chains, so the answer does not depend on the hash.
// Returns null when neither segment holds the stack.
cache_item_t* find(const lru_cache_t* cache, const Stack& stack) {
  for (cache_item_t* head : {cache->head1, cache->head2})
    for (cache_item_t* it = head; it != nullptr; it = it->next_lru)
      if (same_stack(it, stack)) return it;
  return nullptr;
}

// The bound makes a looping free list end with capacity + 1, a count no intact cache can give,
// instead of hanging the test.
int free_count(const lru_cache_t* cache) {
  int n = 0;
  for (cache_item_t* it = cache->free_list; it != nullptr && n <= cache->capacity; it = it->next_lru) n++;
  return n;
}

// Every structural rule of the cache; "" when all hold.
std::string check_invariants(const lru_cache_t* cache) {
  std::set<const cache_item_t*> in_segments;
  struct Segment {
    const cache_item_t* head;
    const cache_item_t* tail;
    int size;
    bool first;
  } segments[] = {{cache->head1, cache->tail1, cache->size1, true}, {cache->head2, cache->tail2, cache->size2, false}};
  for (const Segment& s : segments) {
    const char* name = s.first ? "segment 1" : "segment 2";
    int n = 0;
    const cache_item_t* prev = nullptr;
    for (const cache_item_t* it = s.head; it != nullptr; prev = it, it = it->next_lru) {
      if (++n > cache->capacity) return std::string(name) + " loops";
      if (it->prev_lru != prev) return std::string(name) + " has a broken back link";
      if (s.first ? it->count != 1 : it->count < 2) return std::string(name) + " holds an entry of a wrong count";
      if (!in_segments.insert(it).second) return std::string(name) + " shares an entry";
    }
    if (prev != s.tail) return std::string(name) + " has a wrong tail";
    if (n != s.size) return std::string(name) + " has a wrong size";
  }
  int free = 0;
  for (const cache_item_t* it = cache->free_list; it != nullptr; it = it->next_lru) {
    if (++free > cache->capacity) return "free list loops";
    if (in_segments.count(it)) return "a free entry is in a segment";
    if (it->stack != nullptr) return "a free entry keeps its frames";
  }
  if (free + cache->size1 + cache->size2 != cache->capacity) return "entries are lost";
  std::set<const cache_item_t*> in_buckets;
  for (int b = 0; b < STACK_CACHE_BUCKETS; b++) {
    const cache_item_t* prev = nullptr;
    for (const cache_item_t* it = cache->buckets[b]; it != nullptr; prev = it, it = it->next_hash) {
      if (it->bucket != b) return "an entry is in a foreign bucket";
      if (it->prev_hash != prev) return "a bucket chain has a broken back link";
      if (!in_buckets.insert(it).second) return "a bucket chain loops";
    }
  }
  if (in_buckets != in_segments) return "bucket chains and segments disagree";
  return "";
}

// What an exported ProProfileEntry holds.
struct Exported {
  jint state;
  jlong count;
  jlong size;
  std::vector<std::vector<std::string>> frames;  // class, method, argument
};

// Consumes the local reference it is given, so a call's result can be passed straight in but must
// not be used afterwards. The text comes back in JNI's modified UTF-8.
std::string java_string(JNIEnv* e, jobject s) {
  if (s == nullptr) return kNull;
  const char* c = e->GetStringUTFChars(static_cast<jstring>(s), nullptr);
  std::string r(c);
  e->ReleaseStringUTFChars(static_cast<jstring>(s), c);
  e->DeleteLocalRef(s);
  return r;
}

// The array must not be null; an empty one gives an empty vector. The class references looked up
// here are left for the caller's LocalFrame to release.
std::vector<Exported> read_export(jobject array) {
  JNIEnv* e = env();
  std::vector<Exported> out;
  jclass entry_cls = e->FindClass("com/quendo/profile/ProProfileEntry");
  jclass frame_cls = e->FindClass("com/quendo/profile/ProProfileEntry$Frame");
  jclass list_cls = e->FindClass("java/util/List");
  jmethodID get_state = e->GetMethodID(entry_cls, "getState", "()I");
  jmethodID get_count = e->GetMethodID(entry_cls, "getCount", "()J");
  jmethodID get_size = e->GetMethodID(entry_cls, "getSize", "()J");
  jmethodID get_stack = e->GetMethodID(entry_cls, "getStack", "()Ljava/util/List;");
  jmethodID list_size = e->GetMethodID(list_cls, "size", "()I");
  jmethodID list_get = e->GetMethodID(list_cls, "get", "(I)Ljava/lang/Object;");
  // The order of the getters fixes the order of the names in each frame: index 0 is the class, 1
  // the method, 2 the argument.
  jmethodID getters[] = {e->GetMethodID(frame_cls, "getClassName", "()Ljava/lang/String;"),
                         e->GetMethodID(frame_cls, "getMethodName", "()Ljava/lang/String;"),
                         e->GetMethodID(frame_cls, "getArgString", "()Ljava/lang/String;")};
  jsize n = e->GetArrayLength(static_cast<jobjectArray>(array));
  for (jsize i = 0; i < n; i++) {
    jobject entry = e->GetObjectArrayElement(static_cast<jobjectArray>(array), i);
    Exported x{e->CallIntMethod(entry, get_state), e->CallLongMethod(entry, get_count),
               e->CallLongMethod(entry, get_size), {}};
    jobject stack = e->CallObjectMethod(entry, get_stack);
    jint frames = e->CallIntMethod(stack, list_size);
    for (jint j = 0; j < frames; j++) {
      jobject frame = e->CallObjectMethod(stack, list_get, j);
      std::vector<std::string> names;
      for (jmethodID g : getters) names.push_back(java_string(e, e->CallObjectMethod(frame, g)));
      x.frames.push_back(names);
      // References are dropped inside the loops because an export of 300 entries with three frames
      // each would otherwise pile up thousands of them in a frame sized for 256.
      e->DeleteLocalRef(frame);
    }
    e->DeleteLocalRef(stack);
    e->DeleteLocalRef(entry);
    out.push_back(x);
  }
  return out;
}

// Stacks named by letters for the scenarios: each letter two frames of
// String's methods; P, Q and R three stacks that share one bucket.
class Stacks {
 public:
  explicit Stacks(jvmtiEnv* jvmti) : pool_(methods_of(jvmti, "java/lang/String")) {
    for (int i = 0; i < 10 && 2 * i + 1 < (int)pool_.size(); i++) named_['A' + i] = {pool_[2 * i], pool_[2 * i + 1]};
    named_['Z'] = {};
    std::map<int, std::vector<Stack>> by_hash;
    for (size_t i = 20; i < pool_.size() && !named_.count('P'); i++) {
      for (size_t j = 20; j < pool_.size(); j++) {
        if (i == j) continue;
        std::vector<Stack>& same = by_hash[stack_hash({pool_[i], pool_[j]})];
        same.push_back({pool_[i], pool_[j]});
        if (same.size() == 3) {
          named_['P'] = same[0], named_['Q'] = same[1], named_['R'] = same[2];
          break;
        }
      }
    }
    // The pairs' buckets depend on where the JVM put the methods: when no three pairs share one,
    // stacks of three frames (far more of them than buckets) always do.
    std::map<int, std::vector<Stack>> by_hash3;
    for (size_t i = 20; i < pool_.size() && !named_.count('P'); i++) {
      for (size_t j = 20; j < pool_.size() && !named_.count('P'); j++) {
        for (size_t k = 20; k < pool_.size(); k++) {
          if (i == j || j == k || i == k) continue;
          std::vector<Stack>& same = by_hash3[stack_hash({pool_[i], pool_[j], pool_[k]})];
          same.push_back({pool_[i], pool_[j], pool_[k]});
          if (same.size() == 3) {
            named_['P'] = same[0], named_['Q'] = same[1], named_['R'] = same[2];
            break;
          }
        }
      }
    }
  }
  bool ready() const { return named_.size() == 14; }
  const Stack& operator[](char c) const { return named_.at(c); }
  const std::vector<jmethodID>& pool() const { return pool_; }

  // "A1 B1|C2": segment 1 from its head, then segment 2, with counts.
  std::string describe(const lru_cache_t* cache) const {
    std::string s;
    const cache_item_t* heads[] = {cache->head1, cache->head2};
    for (int k = 0; k < 2; k++) {
      if (k == 1) s += "|";
      // The length limit keeps a looping list from running on without end, so the test fails on
      // the text instead of hanging.
      for (const cache_item_t* it = heads[k]; it != nullptr && s.size() < 200; it = it->next_lru) {
        // Entries are parted by a space, except at the very start and right after the bar.
        if (s.size() > 0 && s.back() != '|') s += " ";
        s += label(it) + std::to_string(it->count);
      }
    }
    return s;
  }

  // Names an entry by comparing its methods with the known stacks; "?" marks one that matches none
  // of them.
  std::string label(const cache_item_t* item) const {
    for (const auto& kv : named_)
      if (same_stack(item, kv.second)) return std::string(1, kv.first);
    return "?";
  }

 private:
  std::vector<jmethodID> pool_;
  std::map<char, Stack> named_;
};

}  // namespace

TEST(StackTraceCache, CreationNeedsAPositiveSizeAndAllItsMemory) {
  TestJvmti jvmti;
  for (int size : {-5, 0}) EXPECT_EQ(profile_create(jvmti.get(), size), nullptr) << size;
  struct Case {
    int size;
    // The share of segment 1 is half the capacity rounded down: 7 gives 3, and 1 gives 0.
    int capacity1;
  } sizes[] = {{1, 0}, {2, 1}, {7, 3}};
  for (const Case& c : sizes) {
    SCOPED_TRACE(c.size);
    lru_cache_t* cache = profile_create(jvmti.get(), c.size);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->capacity, c.size);
    EXPECT_EQ(cache->capacity1, c.capacity1);
    EXPECT_EQ(free_count(cache), c.size);
    EXPECT_NE(cache->symbol_table, nullptr);
    EXPECT_EQ(check_invariants(cache), "");
  }
  // Four blocks: whichever cannot be had, the others are given back.
  for (int fail_at = 1; fail_at <= 4; fail_at++) {
    SCOPED_TRACE(fail_at);
    reset_counters(fail_at);
    EXPECT_EQ(profile_create(jvmti.get(), 16), nullptr);
    // The refused request is counted as an allocation too, so one is subtracted: if the third is
    // refused, three were asked for and two must be given back.
    EXPECT_EQ(counters().allocations - 1, counters().deallocations);
  }
  // With only the fifth allocation set to fail, creation succeeds, which shows that it needs no
  // more than four.
  reset_counters(5);
  EXPECT_NE(profile_create(jvmti.get(), 16), nullptr);
}

TEST(StackTraceCache, SegmentsAndEvictionFollowTheSampleSequence) {
  TestJvmti jvmti;
  LocalFrame frame;
  Stacks stacks(jvmti.get());
  ASSERT_TRUE(stacks.ready());
  struct Step {
    char stack;
    const char* expect;
  };
  struct Scenario {
    const char* name;
    int capacity;
    std::vector<Step> steps;
  } scenarios[] = {
      {"capacity 1 counts its one stack and evicts it only for another",
       1,
       {{'A', "A1|"}, {'A', "|A2"}, {'A', "|A3"}, {'B', "B1|"}, {'Z', "Z1|"}, {'Z', "|Z2"}}},
      {"capacity 2",
       2,
       {{'A', "A1|"}, {'A', "|A2"}, {'B', "B1|A2"}, {'B', "|B2 A2"}, {'A', "|A3 B2"}, {'A', "|A4 B2"},
        {'C', "C1|A4"}, {'D', "D1|A4"}}},
      {"capacity 4",
       4,
       {{'A', "A1|"},          {'A', "|A2"},          {'B', "B1|A2"},        {'C', "C1 B1|A2"},
        {'B', "C1|B2 A2"},     {'A', "C1|A3 B2"},     {'A', "C1|A4 B2"},     {'D', "D1 C1|A4 B2"},
        {'E', "E1 D1|A4 B2"},  {'D', "E1|D2 A4 B2"},  {'B', "E1|B3 D2 A4"},  {'F', "F1 E1|B3 D2"},
        {'F', "E1|F2 B3 D2"},  {'G', "G1 E1|F2 B3"},  {'H', "H1 G1|F2 B3"},  {'A', "A1 H1|F2 B3"}}},
      {"stacks sharing a bucket",
       4,
       {{'P', "P1|"}, {'Q', "Q1 P1|"}, {'R', "R1 Q1 P1|"}, {'P', "R1 Q1|P2"}, {'R', "Q1|R2 P2"},
        {'A', "A1 Q1|R2 P2"}, {'B', "B1 A1|R2 P2"}, {'P', "B1 A1|P3 R2"}, {'R', "B1 A1|R3 P3"},
        {'Q', "Q1 B1|R3 P3"}}},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    lru_cache_t* cache = profile_create(jvmti.get(), sc.capacity);
    ASSERT_NE(cache, nullptr);
    for (size_t i = 0; i < sc.steps.size(); i++) {
      SCOPED_TRACE("step " + std::to_string(i + 1) + " " + sc.steps[i].stack);
      add_stack(jvmti.get(), cache, stacks[sc.steps[i].stack]);
      EXPECT_EQ(stacks.describe(cache), sc.steps[i].expect);
      ASSERT_EQ(check_invariants(cache), "");
    }
  }
  // The colliding stacks were chained in one bucket, newest first.
  lru_cache_t* cache = profile_create(jvmti.get(), 4);
  for (char c : {'P', 'Q', 'R'}) add_stack(jvmti.get(), cache, stacks[c]);
  int bucket = stack_hash(stacks['P']);
  std::string chain;
  for (cache_item_t* it = cache->buckets[bucket]; it != nullptr && chain.size() < 10; it = it->next_hash)
    chain += stacks.label(it);
  EXPECT_EQ(chain, "RQP");
}

// A full cache looks a stack up before it makes room: a hit on any entry,
// the next victim included, counts it where it is, frees nothing and
// allocates nothing; only a stack the cache lacks evicts one.
TEST(StackTraceCache, AFullCacheCountsAHeldStackWithoutEvictingIt) {
  TestJvmti jvmti;
  LocalFrame frame;
  Stacks stacks(jvmti.get());
  ASSERT_TRUE(stacks.ready());
  struct Case {
    const char* name;
    int capacity;
    const char* fill;
    char hit;
    const char* expect;
  } cases[] = {
      {"the only entry of capacity 1", 1, "A", 'A', "|A2"},
      {"the tail of segment 1, next victim", 4, "ABCD", 'A', "D1 C1 B1|A2"},
      {"the head of segment 1", 4, "ABCD", 'D', "C1 B1 A1|D2"},
      {"the tail of segment 2 while segment 1 is short", 3, "AABBCC", 'A', "|A3 C2 B2"},
      {"a stack of a shared bucket", 3, "PQR", 'P', "R1 Q1|P2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lru_cache_t* cache = profile_create(jvmti.get(), c.capacity);
    ASSERT_NE(cache, nullptr);
    for (const char* p = c.fill; *p; p++) add_stack(jvmti.get(), cache, stacks[*p]);
    ASSERT_EQ(cache->free_list, nullptr) << "the fixture fills the cache";
    const stack_item_t* frames = find(cache, stacks[c.hit])->stack;
    reset_counters();
    add_stack(jvmti.get(), cache, stacks[c.hit]);
    EXPECT_EQ(counters().allocations, 0);
    EXPECT_EQ(counters().deallocations, 0);
    EXPECT_EQ(stacks.describe(cache), c.expect);
    ASSERT_NE(find(cache, stacks[c.hit]), nullptr);
    EXPECT_EQ(find(cache, stacks[c.hit])->stack, frames) << "the entry kept its frames";
    ASSERT_EQ(check_invariants(cache), "");
  }
}

TEST(StackTraceCache, OneEntryPerMethodSequenceWhateverStateAndLocation) {
  TestJvmti jvmti;
  LocalFrame frame;
  Stacks stacks(jvmti.get());
  ASSERT_TRUE(stacks.ready());
  lru_cache_t* cache = profile_create(jvmti.get(), 8);
  add_stack(jvmti.get(), cache, stacks['A'], kRunnable, 3, 5);
  add_stack(jvmti.get(), cache, stacks['A'], kWaiting, 4, 17);
  const jint blocked = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER;
  add_stack(jvmti.get(), cache, stacks['A'], blocked, 1, 9);
  cache_item_t* a = find(cache, stacks['A']);
  ASSERT_NE(a, nullptr);
  // The entry keeps the state of its first sample; the waiting and blocked samples only add to its
  // count.
  EXPECT_EQ(a->state, kRunnable);
  EXPECT_EQ(a->count, 3);
  // The sizes of the three samples are summed: 3 + 4 + 1.
  EXPECT_EQ(a->size, 8);
  EXPECT_EQ(a->bucket, stack_hash(stacks['A']));

  // The same methods in another order, or a prefix, are other stacks.
  Stack reversed(stacks['A'].rbegin(), stacks['A'].rend());
  Stack prefix(stacks['A'].begin(), stacks['A'].begin() + 1);
  add_stack(jvmti.get(), cache, reversed);
  add_stack(jvmti.get(), cache, prefix);
  EXPECT_EQ(cache->size1 + cache->size2, 3);

  // Threads without frames share one entry in bucket 37, exported without frames.
  for (jint state : {kRunnable, kWaiting, kWaiting}) add_stack(jvmti.get(), cache, {}, state);
  cache_item_t* empty = find(cache, {});
  ASSERT_NE(empty, nullptr);
  // With no method to mix in, the hash stays at its start value.
  EXPECT_EQ(empty->bucket, 37);
  EXPECT_EQ(empty->frame_count, 0);
  EXPECT_EQ(empty->stack, nullptr);
  EXPECT_EQ(empty->count, 3);
  EXPECT_EQ(empty->state, kRunnable);
  EXPECT_EQ(check_invariants(cache), "");

  jobject out = profile_display(env(), jvmti.get(), cache, 128);
  ASSERT_NE(out, nullptr);
  std::vector<Exported> got = read_export(out);
  // A, its reverse, its one-frame prefix and the empty stack.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].count, 3);  // A and the empty stack, in either order
  EXPECT_EQ(got[1].count, 3);
  // A and the empty stack tie at three samples, so they are told apart by their frames instead of
  // by position.
  const Exported& e = got[0].frames.empty() ? got[0] : got[1];
  const Exported& x = got[0].frames.empty() ? got[1] : got[0];
  EXPECT_TRUE(e.frames.empty());
  // These samples were added with the default size, which counts 1 each.
  EXPECT_EQ(e.size, 3);
  EXPECT_EQ(x.state, kRunnable);
  EXPECT_EQ(x.size, 8);
  ASSERT_EQ(x.frames.size(), 2u);
  for (size_t j = 0; j < 2; j++) {
    EXPECT_EQ(x.frames[j], (std::vector<std::string>{"java.lang.String", method_name(jvmti.get(), stacks['A'][j]),
                                                     kNull}));
  }
}

TEST(StackTraceCache, FramesCarryDottedClassNamesCutAt1021Characters) {
  TestJvmti jvmti;
  LocalFrame frame;
  JNIEnv* e = env();
  // The lengths place the cut exactly. "a.b." and 1017 letters make 1021 characters, so only the
  // digits are lost. "a." and 1018 letters make 1020, so the two bytes of the next character would
  // be numbers 1021 and 1022; the cut falls between them and the name ends at 1020.
  std::string c1017(1017, 'C'), c1018(1018, 'C');
  struct Case {
    const char* name;
    jmethodID method;
    std::string class_name;
    std::string method_name;
  } cases[] = {
      {"plain", e->GetMethodID(e->FindClass("java/lang/String"), "length", "()I"), "java.lang.String", "length"},
      {"nested", e->GetMethodID(e->FindClass("java/util/Map$Entry"), "getKey", "()Ljava/lang/Object;"),
       "java.util.Map$Entry", "getKey"},
      {"constructor", e->GetMethodID(e->FindClass("java/lang/Object"), "<init>", "()V"), "java.lang.Object",
       "<init>"},
      // Signature "La/b/CCC...;" of 1030 characters.
      {"1030-character signature", method_of_new_class("a/b/" + c1017 + "1234567"), "a.b." + c1017, "run"},
      // A two-byte character across the cut is left out whole.
      {"cut inside a character", method_of_new_class("a/" + c1018 + "\xC3\xA9" + "DDDDDD"), "a." + c1018, "run"},
  };
  lru_cache_t* cache = profile_create(jvmti.get(), 8);
  ASSERT_NE(cache, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null id must not reach the cache; the message shows the Java exception that kept the
    // method from being found.
    ASSERT_NE(c.method, nullptr) << take_exception();
    add_stack(jvmti.get(), cache, {c.method});
    cache_item_t* item = find(cache, {c.method});
    ASSERT_NE(item, nullptr);
    ASSERT_NE(item->stack[0].class_name, nullptr);
    EXPECT_EQ(std::string(item->stack[0].class_name), c.class_name);
    ASSERT_NE(item->stack[0].method_name, nullptr);
    EXPECT_EQ(std::string(item->stack[0].method_name), c.method_name);
    EXPECT_EQ(item->stack[0].arg_string, nullptr);
  }
  // Checks the table itself: the expected name must be exactly as long as the limit for the case
  // to test it.
  EXPECT_EQ(std::string(cases[3].class_name).size(), 1021u);
  // The cut names still cross into Java intact.
  jobject out = profile_display(env(), jvmti.get(), cache, 128);
  ASSERT_NE(out, nullptr);
  std::set<std::string> exported;
  for (const Exported& x : read_export(out)) exported.insert(x.frames.at(0).at(0));
  for (const Case& c : cases) EXPECT_EQ(exported.count(c.class_name), 1u) << c.name;
}

TEST(StackTraceCache, ExportIsMostFrequentFirstAndBoundedByMax) {
  TestJvmti jvmti;
  LocalFrame frame;
  Stacks stacks(jvmti.get());
  const std::vector<jmethodID>& pool = stacks.pool();
  ASSERT_GE(pool.size(), 20u);
  lru_cache_t* cache = profile_create(jvmti.get(), 400);
  ASSERT_NE(cache, nullptr);
  // An empty cache exports as null, not as an empty array, and leaves no Java exception pending.
  EXPECT_EQ(profile_display(env(), jvmti.get(), cache, 128), nullptr);
  EXPECT_EQ(take_exception(), "");

  // 300 distinct stacks, 30 of each count from 1 to 10.
  std::vector<jlong> counts;
  for (int k = 0; k < 300; k++) {
    // Writes k in base 20 and uses the digits as method indexes, so no two values of k give the
    // same stack: k = 47 gives methods 7, 2 and 0. The third digit stays 0 because k is below 400.
    // The capacity of 400 leaves room for all 300 stacks, so none is evicted.
    Stack s = {pool[k % 20], pool[(k / 20) % 20], pool[k / 20 / 20]};
    int times = k % 10 + 1;
    for (int t = 0; t < times; t++) add_stack(jvmti.get(), cache, s);
    counts.push_back(times);
  }
  ASSERT_EQ(cache->size1 + cache->size2, 300);
  ASSERT_EQ(check_invariants(cache), "");
  // Sorting through reverse iterators puts the largest first: thirty tens, then thirty nines, and
  // so on.
  std::sort(counts.rbegin(), counts.rend());

  struct Case {
    int max;
    size_t expect;
  } cases[] = {{128, 128}, {500, 300}, {1, 1}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    jobject out = profile_display(env(), jvmti.get(), cache, c.max);
    // A maximum of 0 on a filled cache gives an array of length 0, unlike the null for an empty
    // cache.
    ASSERT_NE(out, nullptr);
    std::vector<Exported> got = read_export(out);
    ASSERT_EQ(got.size(), c.expect);
    for (size_t i = 0; i < got.size(); i++) {
      // Only counts are compared, because the order among the thirty stacks of equal count is not
      // fixed.
      EXPECT_EQ(got[i].count, counts[i]) << i;
      EXPECT_EQ(got[i].size, got[i].count);
      EXPECT_EQ(got[i].frames.size(), 3u);
    }
    env()->DeleteLocalRef(out);
  }
  EXPECT_EQ(cache->size1 + cache->size2, 300);  // the export changes nothing

  // Counts beyond 32 bits still sort by their full value.
  cache_item_t* big = find(cache, {pool[0], pool[0], pool[0]});
  ASSERT_NE(big, nullptr);
  // This is the stack of k = 0, which had a count of 1. The low 32 bits of the new value are again
  // 1, so a comparison cut to 32 bits would leave it among the last. Writing the field directly
  // breaks the rule that segment 1 holds counts of 1, so the invariants are not checked after
  // this.
  big->count = (1LL << 32) + 1;
  jobject out = profile_display(env(), jvmti.get(), cache, 2);
  ASSERT_NE(out, nullptr);
  std::vector<Exported> got = read_export(out);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].count, (1LL << 32) + 1);
  EXPECT_EQ(got[1].count, 10);
}

TEST(StackTraceCache, ClearFreesEveryEntryAndKeepsTheNames) {
  TestJvmti jvmti;
  LocalFrame frame;
  Stacks stacks(jvmti.get());
  ASSERT_TRUE(stacks.ready());
  lru_cache_t* cache = profile_create(jvmti.get(), 4);
  // Four different stacks fill the cache without an eviction, leaving A in segment 2 and B, C and
  // Z in segment 1, so the clear has both segments to empty.
  for (char c : {'A', 'B', 'A', 'C', 'Z'}) add_stack(jvmti.get(), cache, stacks[c]);
  // The addresses are kept across the clear, to be compared with those of the entry added later.
  char* class_name = find(cache, stacks['A'])->stack[0].class_name;
  char* method = find(cache, stacks['A'])->stack[1].method_name;
  ASSERT_NE(class_name, nullptr);
  symbol_table_t* symbols = cache->symbol_table;

  reset_counters();
  profile_clear(jvmti.get(), cache);
  EXPECT_EQ(counters().deallocations, 3);  // the frame arrays of A, B and C
  EXPECT_EQ(check_invariants(cache), "");
  EXPECT_EQ(free_count(cache), 4);
  EXPECT_EQ(cache->head1, nullptr);
  EXPECT_EQ(cache->head2, nullptr);
  EXPECT_EQ(profile_display(env(), jvmti.get(), cache, 128), nullptr);
  EXPECT_EQ(cache->symbol_table, symbols);

  // A stack seen before the clear starts over, and finds its names interned:
  // the frame array is its only allocation.
  reset_counters();
  add_stack(jvmti.get(), cache, stacks['A']);
  EXPECT_EQ(counters().allocations, 1);
  EXPECT_EQ(stacks.describe(cache), "A1|");
  // Comparing char pointers compares addresses, so this proves that the same interned string is
  // used, not merely an equal one.
  EXPECT_EQ(find(cache, stacks['A'])->stack[0].class_name, class_name);
  EXPECT_EQ(find(cache, stacks['A'])->stack[1].method_name, method);
  profile_clear(jvmti.get(), cache);
  // The second call clears a cache that is already empty, which must leave it intact.
  profile_clear(jvmti.get(), cache);
  EXPECT_EQ(check_invariants(cache), "");
}

TEST(StackTraceCache, FailedAllocationsDropTheSampleOrTheNames) {
  TestJvmti jvmti;
  LocalFrame frame;
  Stacks stacks(jvmti.get());
  ASSERT_TRUE(stacks.ready());
  struct Case {
    const char* name;
    int capacity;
    const char* before;
    int fail_at;  // 1: the frame array; later ones: the names
    // When the frame array fails, the sample is dropped: A stays if an entry was free, but with
    // capacity 1 it was already evicted, so the cache ends up empty. When only the names fail, the
    // sample is still counted, with null names in its frames. That case starts from a new cache
    // with nothing added, so no name of B is interned yet.
    const char* expect;
    bool names;
  } cases[] = {
      {"frame array, free entry left", 2, "A", 1, "A1|", true},
      {"frame array after an eviction", 1, "A", 1, "|", true},
      {"names", 2, "", 2, "B1|", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lru_cache_t* cache = profile_create(jvmti.get(), c.capacity);
    ASSERT_NE(cache, nullptr);
    for (const char* p = c.before; *p; p++) add_stack(jvmti.get(), cache, stacks[*p]);
    reset_counters(c.fail_at, true);
    add_stack(jvmti.get(), cache, stacks['B']);
    // Ends the forced failures, so the export and the later sample get their memory.
    reset_counters();
    EXPECT_EQ(stacks.describe(cache), c.expect);
    ASSERT_EQ(check_invariants(cache), "");
    if (!c.names) {
      cache_item_t* b = find(cache, stacks['B']);
      ASSERT_NE(b, nullptr);
      for (int j = 0; j < b->frame_count; j++) {
        EXPECT_EQ(b->stack[j].class_name, nullptr);
        EXPECT_EQ(b->stack[j].method_name, nullptr);
      }
      jobject out = profile_display(env(), jvmti.get(), cache, 128);
      ASSERT_NE(out, nullptr);
      // Missing names reach Java as null strings, and the frame itself is still exported.
      EXPECT_EQ(read_export(out).at(0).frames.at(0), (std::vector<std::string>{kNull, kNull, kNull}));
    }
    // This must work from each state left behind, including the cache emptied by an eviction,
    // whose entry has to be back on the free list.
    add_stack(jvmti.get(), cache, stacks['C']);  // the cache goes on working
    EXPECT_NE(find(cache, stacks['C']), nullptr);
    EXPECT_EQ(check_invariants(cache), "");
  }
}
