// SPDX-License-Identifier: Apache-2.0
// The heap summary's walk, driven step by step through its callbacks on
// hand-made objects, and a dump of the embedded JVM's own heap.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "com_quendo_profile_ProHeapDump.h"
#include "heap.h"
#include "jvm.h"

using halverin_test::env;
using halverin_test::take_exception;

namespace {

struct Obj {
  jlong cls;
  jlong size;
  jlong tag;
};

// The walk's state over all of `items`.
heap_reach_t over(std::vector<heap_item_t>& items) { return heap_reach_t{items.data(), jlong(items.size())}; }

jvmtiIterationControl root(Obj& o, std::vector<heap_item_t>& items) {
  heap_reach_t reach = over(items);
  return heap_root_callback(JVMTI_HEAP_ROOT_JNI_GLOBAL, o.cls, o.size, &o.tag, &reach);
}

jvmtiIterationControl ref(Obj& o, jlong referrer_tag, std::vector<heap_item_t>& items) {
  heap_reach_t reach = over(items);
  return heap_object_ref_callback(JVMTI_REFERENCE_FIELD, o.cls, o.size, &o.tag, referrer_tag, 0, &reach);
}

std::vector<heap_item_t> accumulators(const std::vector<bool>& charge_referrer) {
  std::vector<heap_item_t> items(charge_referrer.size());
  for (size_t i = 0; i < items.size(); i++) items[i] = heap_item_t{nullptr, 0, 0, 0, charge_referrer[i]};
  return items;
}

}  // namespace

// An application object A holds a map M, M its table T, T entries E, and
// entries hold library and application objects; a second map hangs off M.
TEST(HeapWalk, LibraryObjectsAreChargedToTheFirstPathTwoStepsUp) {
  enum { A = 1, MAP, TABLE, ENTRY, INTEGER, KEY, CLASSES };
  std::vector<heap_item_t> items = accumulators({false, true, true, true, true, false});
  Obj a{A, 24, 0}, m{MAP, 48, 0}, t{TABLE, 1040, 0}, e1{ENTRY, 32, 0}, e2{ENTRY, 32, 0}, i1{INTEGER, 16, 0},
      k{KEY, 16, 0}, i2{INTEGER, 16, 0}, m2{MAP, 48, 0}, t2{TABLE, 80, 0};
  struct Step {
    Obj* obj;
    Obj* referrer;        // null: a root, or the class object below
    jlong class_object;   // referrer is the class object of this index
  } steps[] = {
      {&a, nullptr, 0},   {&m, &a, 0},   {&t, &m, 0},    {&e1, &t, 0}, {&e2, &t, 0},
      {&i1, &e1, 0},      {&k, &e2, 0},  {&m, &k, 0},    // M again, along another path
      {&i2, nullptr, A},  // a static field of A
      {&m2, &m, 0},       {&t2, &m2, 0},
  };
  for (const Step& s : steps) {
    jvmtiIterationControl rc;
    if (s.referrer != nullptr) {
      rc = ref(*s.obj, s.referrer->tag, items);
    } else if (s.class_object != 0) {
      rc = ref(*s.obj, heap_class_tag(jint(s.class_object - 1)), items);
    } else {
      rc = root(*s.obj, items);
    }
    EXPECT_EQ(rc, JVMTI_ITERATION_CONTINUE);
  }
  struct Expect {
    const char* what;
    jlong cls, count, self_size, child_size;
  } expect[] = {
      // M, T, i2 (static), M2 (two steps up through M)
      {"application class", A, 1, 24, 48 + 1040 + 16 + 48},
      // T, the entries, T2 once although M2's referrer class is the map class too
      {"map class", MAP, 2, 96, 1040 + 32 + 32 + 80},
      {"table class", TABLE, 2, 1120, 32 + 32 + 16},
      {"entry class", ENTRY, 2, 64, 16},
      {"library leaf", INTEGER, 2, 32, 0},
      {"application leaf", KEY, 1, 16, 0},
  };
  for (const Expect& x : expect) {
    SCOPED_TRACE(x.what);
    const heap_item_t& it = items[size_t(x.cls - 1)];
    EXPECT_EQ(it.count, x.count);
    EXPECT_EQ(it.self_size, x.self_size);
    EXPECT_EQ(it.child_size, x.child_size);
  }
  // Tags: visited mark, own class, and the referrer class only for charged objects.
  EXPECT_EQ(a.tag, HEAP_VISITED | A);
  EXPECT_EQ(t.tag, HEAP_VISITED | TABLE | (jlong(MAP) << HEAP_REFERRER_SHIFT));
  EXPECT_EQ(k.tag, HEAP_VISITED | KEY);
  EXPECT_EQ(i2.tag, HEAP_VISITED | INTEGER | (jlong(A) << HEAP_REFERRER_SHIFT));
  (void)CLASSES;
}

TEST(HeapWalk, ObjectsOutsideTheWalkAreNeitherCountedNorTagged) {
  std::vector<heap_item_t> items = accumulators({true, true});
  struct Case {
    const char* what;
    jlong cls;
    jlong tag;
  } cases[] = {
      {"untagged class", 0, 0},
      {"class past the walk's range", 3, 0},
      {"negative class tag", -1, 0},
      {"class past the index limit", heap_class_tag(HEAP_CLASS_LIMIT), 0},
      {"already visited", 1, HEAP_VISITED | 1},
      {"a class object", 1, 2},
  };
  heap_reach_t reach = over(items);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Obj o{c.cls, 64, c.tag};
    EXPECT_EQ(root(o, items), JVMTI_ITERATION_CONTINUE);
    EXPECT_EQ(heap_stack_ref_callback(JVMTI_HEAP_ROOT_STACK_LOCAL, o.cls, o.size, &o.tag, 0, 0, nullptr, 0, &reach),
              JVMTI_ITERATION_CONTINUE);
    EXPECT_EQ(ref(o, HEAP_VISITED | 2, items), JVMTI_ITERATION_CONTINUE);
    EXPECT_EQ(o.tag, c.tag);
  }
  for (const heap_item_t& it : items) {
    EXPECT_EQ(it.count, 0);
    EXPECT_EQ(it.child_size, 0);
  }
  // No accumulators at all: nothing is touched.
  Obj o{1, 64, 0};
  EXPECT_EQ(heap_root_callback(JVMTI_HEAP_ROOT_OTHER, o.cls, o.size, &o.tag, nullptr), JVMTI_ITERATION_CONTINUE);
  EXPECT_EQ(o.tag, 0);
  // No tag slot: counted, nothing written.
  EXPECT_EQ(heap_object_ref_callback(JVMTI_REFERENCE_FIELD, 1, 64, nullptr, 2, 0, &reach),
            JVMTI_ITERATION_CONTINUE);
  EXPECT_EQ(items[0].count, 1);
  EXPECT_EQ(items[0].self_size, 64);
  EXPECT_EQ(items[1].child_size, 0);
}

// Two walks at once, of different class counts (two dumps, in environments of
// their own, while classes load): each counts up to its own highest class,
// whatever the other one holds, in whichever order their callbacks run.
TEST(HeapWalk, WalksOfDifferentExtentsAtOnceKeepTheirOwnBounds) {
  std::vector<heap_item_t> small = accumulators({true, true});
  std::vector<heap_item_t> large = accumulators({true, true, true, true});
  heap_reach_t small_reach = over(small);
  heap_reach_t large_reach = over(large);
  Obj in_small{4, 40, 0}, in_large{4, 40, 0}, holder{2, 16, 0}, held{4, 8, 0};
  // The smaller walk starts last; the larger one's callbacks run after it.
  EXPECT_EQ(heap_root_callback(JVMTI_HEAP_ROOT_OTHER, in_small.cls, in_small.size, &in_small.tag, &small_reach),
            JVMTI_ITERATION_CONTINUE);
  EXPECT_EQ(heap_root_callback(JVMTI_HEAP_ROOT_OTHER, in_large.cls, in_large.size, &in_large.tag, &large_reach),
            JVMTI_ITERATION_CONTINUE);
  heap_root_callback(JVMTI_HEAP_ROOT_OTHER, holder.cls, holder.size, &holder.tag, &large_reach);
  heap_object_ref_callback(JVMTI_REFERENCE_FIELD, held.cls, held.size, &held.tag, holder.tag, 0, &large_reach);
  EXPECT_EQ(in_small.tag, 0) << "class 4 is outside the smaller walk";
  EXPECT_EQ(large[3].count, 2);
  EXPECT_EQ(large[3].self_size, 48);
  EXPECT_EQ(large[1].child_size, 8);
  for (const heap_item_t& it : small) EXPECT_EQ(it.count, 0);
}

// With a full 20-bit index space, the last class that fits is counted and
// charged; a class past it must not alias another class through its tag.
TEST(HeapWalk, ClassesPastTheTwentyBitIndexChargeNobody) {
  EXPECT_EQ(heap_class_tag(0), 1);
  EXPECT_EQ(heap_class_tag(HEAP_CLASS_LIMIT - 1), HEAP_CLASS_LIMIT);
  EXPECT_EQ(heap_class_tag(HEAP_CLASS_LIMIT), HEAP_VISITED);
  EXPECT_EQ(heap_class_tag(HEAP_CLASS_LIMIT + 1), HEAP_VISITED);
  std::vector<heap_item_t> items(HEAP_CLASS_LIMIT);
  for (heap_item_t& it : items) it = heap_item_t{nullptr, 0, 0, 0, 1};
  const jlong last = HEAP_CLASS_LIMIT;

  Obj holder{last, 32, 0};
  ref(holder, heap_class_tag(HEAP_CLASS_LIMIT - 1), items);  // static field of the last class
  EXPECT_EQ(items[last - 1].count, 1);
  EXPECT_EQ(items[last - 1].child_size, 0);  // its own class is never charged
  Obj child{1, 16, 0};
  ref(child, holder.tag, items);
  EXPECT_EQ(items[last - 1].child_size, 16);
  EXPECT_EQ(child.tag, HEAP_VISITED | 1 | (last << HEAP_REFERRER_SHIFT));

  // Referenced from the class objects of classes 2^20 and 2^20 + 1, whose bare
  // indices would read as classes 0 and 1.
  for (jint past : {HEAP_CLASS_LIMIT, HEAP_CLASS_LIMIT + 1}) {
    Obj o{2, 16, 0};
    ref(o, heap_class_tag(past), items);
    EXPECT_EQ(o.tag, HEAP_VISITED | 2);
  }
  EXPECT_EQ(items[0].child_size, 0);
  EXPECT_EQ(items[1].count, 2);
  EXPECT_EQ(items[1].child_size, 0);
}

TEST(HeapWalk, SignaturesBecomeJavaNames) {
  struct Case {
    const char* sig;
    const char* name;
  } cases[] = {
      {"Ljava/lang/String;", "java.lang.String"},
      {"[Ljava/lang/String;", "[java.lang.String"},
      {"[[I", "[[I"},
      {"I", "I"},
      {"LLogger;", "Logger"},
      {"[LLogger;", "[Logger"},
      {"[[Lcom/quendo/Map$Entry;", "[[com.quendo.Map$Entry"},
      {"Lcom/quendo/LLoop;", "com.quendo.LLoop"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string buf(c.sig);
    heap_java_name(&buf[0]);
    EXPECT_STREQ(buf.c_str(), c.name) << c.sig;
  }
}

TEST(HeapWalk, ArraysAndTheFourLibraryPackagesChargeTheirReferrers) {
  struct Case {
    const char* sig;
    bool charged;
  } cases[] = {
      {"[I", true},
      {"[Lcom/quendo/X;", true},
      {"Ljava/lang/String;", true},
      {"Ljava/util/concurrent/ConcurrentHashMap;", true},
      {"Ljava/io/File;", true},
      {"Ljava/nio/HeapByteBuffer;", true},
      {"Ljava/net/URL;", false},
      {"Ljavax/util/X;", false},
      {"Ljava/language/X;", false},
      {"Lcom/quendo/X;", false},
      {"LLogger;", false},
  };
  for (const Case& c : cases) EXPECT_EQ(heap_charges_referrer(c.sig), c.charged) << c.sig;
}

TEST(HeapWalk, LargestTotalsFirstAtMost256AndNoTrailingEmptyClasses) {
  // Totals past 32 bits must still order correctly.
  std::vector<heap_item_t> items = {{nullptr, 1, 10, 0, 0},          {nullptr, 1, 3000000000LL, 5, 0},
                                    {nullptr, 0, 0, 0, 0},           {nullptr, 1, 0, 7000000000LL, 0},
                                    {nullptr, 2, 10, 0, 0},          {nullptr, 0, 0, 20, 0}};
  qsort(items.data(), items.size(), sizeof(heap_item_t), heap_compare);
  std::vector<jlong> totals;
  for (const heap_item_t& it : items) totals.push_back(it.self_size + it.child_size);
  EXPECT_EQ(totals, (std::vector<jlong>{7000000000LL, 3000000005LL, 20, 10, 10, 0}));

  auto counts = [](std::vector<jlong> c) {
    std::vector<heap_item_t> v;
    for (jlong n : c) v.push_back(heap_item_t{nullptr, n, n, 0, 0});
    return v;
  };
  struct Case {
    const char* what;
    std::vector<heap_item_t> items;
    jint kept;
  } cases[] = {
      {"none", {}, 0},
      {"all empty", counts({0, 0, 0}), 0},
      {"empty class kept before one with instances", counts({5, 0, 3, 0, 0}), 3},
      {"no trailing empty", counts({5, 4}), 2},
      {"cut at 256", counts(std::vector<jlong>(300, 1)), 256},
  };
  for (Case& c : cases) EXPECT_EQ(heap_kept(c.items.data(), jint(c.items.size())), c.kept) << c.what;
  std::vector<heap_item_t> tail = counts(std::vector<jlong>(300, 1));
  for (size_t i = 250; i < 300; i++) tail[i].count = 0;
  EXPECT_EQ(heap_kept(tail.data(), 300), 250);
}

TEST(HeapWalk, DumpOfTheEmbeddedJvm) {
  JNIEnv* e = env();
  ASSERT_EQ(e->PushLocalFrame(32), JNI_OK);
  jobject result = Java_com_quendo_profile_ProHeapDump_nativeHeapDump(e, nullptr);
  ASSERT_EQ(take_exception(e), "");
  ASSERT_NE(result, nullptr);
  jobjectArray array = static_cast<jobjectArray>(result);
  jsize n = e->GetArrayLength(array);
  EXPECT_GT(n, 0);
  EXPECT_LE(n, 256);
  jclass entry_class = e->FindClass("com/quendo/profile/HeapEntry");
  jmethodID total = e->GetMethodID(entry_class, "getTotalSize", "()J");
  jmethodID name = e->GetMethodID(entry_class, "getClassName", "()Ljava/lang/String;");
  jlong previous = INT64_MAX;
  bool has_string = false;
  for (jsize i = 0; i < n; i++) {
    jobject el = e->GetObjectArrayElement(array, i);
    ASSERT_NE(el, nullptr) << i;
    jlong t = e->CallLongMethod(el, total);
    EXPECT_LE(t, previous);
    previous = t;
    jstring s = static_cast<jstring>(e->CallObjectMethod(el, name));
    const char* c = e->GetStringUTFChars(s, nullptr);
    has_string = has_string || std::string(c) == "java.lang.String";
    e->ReleaseStringUTFChars(s, c);
    e->DeleteLocalRef(s);
    e->DeleteLocalRef(el);
  }
  EXPECT_TRUE(has_string);
  e->PopLocalFrame(nullptr);
}

namespace {

// One dump on the calling thread: whether it listed java.lang.String among
// entries ordered largest first.
bool dump_lists_strings_in_order(JNIEnv* e) {
  if (e->PushLocalFrame(32) != JNI_OK) return false;
  auto array = static_cast<jobjectArray>(Java_com_quendo_profile_ProHeapDump_nativeHeapDump(e, nullptr));
  bool ok = array != nullptr && !e->ExceptionCheck();
  bool has_string = false;
  jclass entry_class = e->FindClass("com/quendo/profile/HeapEntry");
  jmethodID total = e->GetMethodID(entry_class, "getTotalSize", "()J");
  jmethodID name = e->GetMethodID(entry_class, "getClassName", "()Ljava/lang/String;");
  jlong previous = INT64_MAX;
  for (jsize i = 0; ok && i < e->GetArrayLength(array); i++) {
    jobject el = e->GetObjectArrayElement(array, i);
    if (el == nullptr) break;
    jlong t = e->CallLongMethod(el, total);
    ok = t <= previous;
    previous = t;
    auto s = static_cast<jstring>(e->CallObjectMethod(el, name));
    const char* c = e->GetStringUTFChars(s, nullptr);
    has_string = has_string || std::string(c) == "java.lang.String";
    e->ReleaseStringUTFChars(s, c);
    e->DeleteLocalRef(s);
    e->DeleteLocalRef(el);
  }
  e->ExceptionClear();
  e->PopLocalFrame(nullptr);
  return ok && has_string;
}

}  // namespace

// Dumps on two threads at once, without the Java side's lock: each walk keeps
// its state to itself, so both give whole, ordered results.
TEST(HeapWalk, DumpsOnTwoThreadsAtOnceBothComplete) {
  JavaVM* vm = nullptr;
  ASSERT_EQ(env()->GetJavaVM(&vm), JNI_OK);
  std::atomic<int> good{0};
  auto dumper = [&] {
    JNIEnv* e = nullptr;
    if (vm->AttachCurrentThread(reinterpret_cast<void**>(&e), nullptr) != JNI_OK) return;
    for (int i = 0; i < 3; i++)
      if (dump_lists_strings_in_order(e)) good++;
    vm->DetachCurrentThread();
  };
  std::thread a(dumper);
  std::thread b(dumper);
  a.join();
  b.join();
  EXPECT_EQ(good.load(), 6);
}

namespace {

jvmtiEnv* tagging_env(JavaVM* vm) {
  void* p = nullptr;
  if (vm->GetEnv(&p, JVMTI_VERSION_1_0) != JNI_OK) return nullptr;
  auto* jvmti = static_cast<jvmtiEnv*>(p);
  jvmtiCapabilities caps = {};
  caps.can_tag_objects = 1;
  if (jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) {
    jvmti->DisposeEnvironment();
    return nullptr;
  }
  return jvmti;
}

// One walk in an environment of its own, whose disposal drops its tags.
std::vector<heap_item_t> summarize(JavaVM* vm, jclass* classes, jint n, bool follow) {
  std::vector<heap_item_t> items(static_cast<size_t>(n));
  jvmtiEnv* jvmti = tagging_env(vm);
  if (jvmti == nullptr) return {};
  heap_tag_classes(jvmti, classes, n, items.data(), n);
  jlong tagged = 0;
  if (follow) {
    jlong estimate = 0;
    EXPECT_EQ(heap_walk_follow(env(), jvmti, items.data(), n, -1, &estimate, &tagged), HEAP_WALK_DONE);
  } else {
    heap_walk_reachable(jvmti, items.data(), n);
  }
  jvmti->DisposeEnvironment();
  return items;
}

jobject global(JNIEnv* e, jobject local) {
  jobject g = e->NewGlobalRef(local);
  e->DeleteLocalRef(local);
  return g;
}

}  // namespace

// The dump's walk keeps few tags, counts at visits and charges from what the
// first reach left; the reachable-object walk tags every object. On the
// embedded JVM's own heap, with objects shared between application and
// library holders and an object array too large for a tag held by a library
// object, both give every class the same counts and bytes; the bytes charged
// to holders agree but for the few objects reached by two paths before their
// visit.
TEST(HeapWalk, FollowingReferencesGivesTheReachableObjectWalksFigures) {
  JNIEnv* e = env();
  JavaVM* vm = nullptr;
  ASSERT_EQ(e->GetJavaVM(&vm), JNI_OK);
  ASSERT_EQ(e->PushLocalFrame(64), JNI_OK);
  jclass object_class = e->FindClass("java/lang/Object");
  jclass entry_class = e->FindClass("com/quendo/profile/HeapEntry");
  jclass list_class = e->FindClass("java/util/ArrayList");
  ASSERT_NE(entry_class, nullptr);
  ASSERT_NE(list_class, nullptr);
  jmethodID entry_ctor = e->GetMethodID(entry_class, "<init>", "(Ljava/lang/String;JJJ)V");
  jmethodID list_ctor = e->GetMethodID(list_class, "<init>", "()V");
  jmethodID add = e->GetMethodID(list_class, "add", "(Ljava/lang/Object;)Z");
  jstring shared = e->NewStringUTF("shared between holders");
  jintArray numbers = e->NewIntArray(100);
  std::vector<jobject> roots;
  jobject list = e->NewObject(list_class, list_ctor);
  e->CallBooleanMethod(list, add, numbers);
  e->CallBooleanMethod(list, add, shared);
  jobjectArray entries = e->NewObjectArray(4, entry_class, nullptr);
  for (jsize i = 0; i < 4; i++) {
    jobject entry = e->NewObject(entry_class, entry_ctor, shared, jlong(i), jlong(0), jlong(0));
    e->SetObjectArrayElement(entries, i, entry);
    e->DeleteLocalRef(entry);
  }
  e->CallBooleanMethod(list, add, entries);
  // 5 million references: 20 MB, past the size the tag records.
  jobjectArray large = e->NewObjectArray(5000000, object_class, nullptr);
  ASSERT_NE(large, nullptr);
  // Held only by an AtomicReference's field: charged to it and passing it on.
  e->SetObjectArrayElement(large, 0, numbers);
  jintArray only_in_large = e->NewIntArray(50);
  e->SetObjectArrayElement(large, 1, only_in_large);
  jclass ref_class = e->FindClass("java/util/concurrent/atomic/AtomicReference");
  ASSERT_NE(ref_class, nullptr);
  jobject holder = e->NewObject(ref_class, e->GetMethodID(ref_class, "<init>", "(Ljava/lang/Object;)V"), large);
  e->DeleteLocalRef(large);
  roots.push_back(global(e, holder));
  roots.push_back(global(e, entries));
  roots.push_back(global(e, list));
  ASSERT_EQ(take_exception(e), "");
  // Local references are roots of their own; only the holders stay reachable.
  e->DeleteLocalRef(only_in_large);
  e->DeleteLocalRef(numbers);
  e->DeleteLocalRef(shared);

  jvmtiEnv* lister = tagging_env(vm);
  ASSERT_NE(lister, nullptr);
  jint n = 0;
  jclass* classes = nullptr;
  ASSERT_EQ(lister->GetLoadedClasses(&n, &classes), JVMTI_ERROR_NONE);
  std::vector<heap_item_t> reachable = summarize(vm, classes, n, false);
  std::vector<heap_item_t> followed = summarize(vm, classes, n, true);
  ASSERT_EQ(reachable.size(), size_t(n));
  ASSERT_EQ(followed.size(), size_t(n));
  jlong charged = 0;
  jlong largest = 0;
  jlong moved = 0;
  int moved_classes = 0;
  jlong extra = 0;
  jlong total = 0;
  for (jint i = 0; i < n; i++) {
    const heap_item_t& a = reachable[size_t(i)];
    const heap_item_t& b = followed[size_t(i)];
    charged += a.child_size;
    total += a.self_size;
    if (a.self_size > largest) largest = a.self_size;
    // Instances of classes without reference fields are counted by a pass
    // over the heap after a full collection, as the JVM's class histogram
    // counts them: that also finds those reachable only through weak
    // references and the VM's own tables, which no walk reports.
    if (b.count > a.count && b.self_size > a.self_size) {
      extra += b.self_size - a.self_size;
      continue;
    }
    if (a.count == b.count && a.self_size == b.self_size) {
      if (a.child_size == b.child_size) continue;
      // An object reached by its class's usual path carries no tag, so a
      // second reach by another path before its visit charges that path.
      moved += a.child_size > b.child_size ? a.child_size - b.child_size : b.child_size - a.child_size;
      moved_classes++;
      continue;
    }
    char* sig = nullptr;
    lister->GetClassSignature(classes[i], &sig, nullptr);
    ADD_FAILURE() << (sig != nullptr ? sig : "?") << ": reachable " << a.count << "/" << a.self_size << "/"
                  << a.child_size << ", followed " << b.count << "/" << b.self_size << "/" << b.child_size;
    lister->Deallocate(reinterpret_cast<unsigned char*>(sig));
  }
  EXPECT_GT(charged, 0);
  EXPECT_LE(extra, total / 100);
  EXPECT_LE(moved, charged / 100) << moved_classes << " classes charged along a later path";
  EXPECT_GT(largest, 20000000);  // the large array was counted
  lister->Deallocate(reinterpret_cast<unsigned char*>(classes));
  lister->DisposeEnvironment();
  for (jobject r : roots) e->DeleteGlobalRef(r);
  e->PopLocalFrame(nullptr);
}
