// SPDX-License-Identifier: Apache-2.0
// The Profile natives called as the JVM calls them, with the JVMTI
// environments they obtain counted: every call gives back what it took.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "com_quendo_profile_Profile.h"
#include "stack_cache.h"
#include "profile_test_env.h"

using halverin_test::env;
using halverin_test::take_exception;
using profile_test::counters;
using profile_test::reset_counters;

namespace {

JavaVM g_counting_vm;
JNIInvokeInterface_ g_counting_invoke;
JNINativeInterface_ g_counting_jni;
int g_obtained = 0;

jint JNICALL counting_get_env(JavaVM*, void** penv, jint version) {
  jint r = halverin_test::vm()->GetEnv(penv, version);
  if (r == JNI_OK && version == JVMTI_VERSION_1_0 && *penv != nullptr) {
    g_obtained++;
    profile_test::instrument(static_cast<jvmtiEnv*>(*penv));
  }
  return r;
}

jint JNICALL counting_get_java_vm(JNIEnv*, JavaVM** vm) {
  *vm = &g_counting_vm;
  return JNI_OK;
}

// While alive, the JVM the natives find through their JNIEnv hands out
// instrumented JVMTI environments, counted as they are obtained and disposed.
class CountedEnvironments {
 public:
  CountedEnvironments() : env_(env()), saved_(env_->functions) {
    g_counting_jni = *saved_;
    g_counting_jni.GetJavaVM = counting_get_java_vm;
    g_counting_invoke = *halverin_test::vm()->functions;
    g_counting_invoke.GetEnv = counting_get_env;
    g_counting_vm.functions = &g_counting_invoke;
    env_->functions = &g_counting_jni;
    reset();
  }
  ~CountedEnvironments() {
    env_->functions = saved_;
    reset_counters();
  }
  void reset(int fail_at = 0) {
    g_obtained = 0;
    reset_counters(fail_at);
  }
  int obtained() const { return g_obtained; }
  int disposed() const { return counters().disposed; }

 private:
  JNIEnv* env_;
  const JNINativeInterface_* saved_;
};

jlong create(jint size) { return Java_com_quendo_profile_Profile_nativeCreateProfile(env(), nullptr, size); }
jboolean sample(jlong h, jint depth) { return Java_com_quendo_profile_Profile_nativeProfile(env(), nullptr, h, depth); }
jboolean clear(jlong h) { return Java_com_quendo_profile_Profile_nativeClear(env(), nullptr, h); }
jobjectArray display(jlong h) { return Java_com_quendo_profile_Profile_nativeDisplay(env(), nullptr, h); }

}  // namespace

TEST(ProfileNatives, EveryCallDisposesTheEnvironmentItObtains) {
  env()->PushLocalFrame(64);
  CountedEnvironments envs;
  jlong h = create(64);
  ASSERT_NE(h, 0);
  struct Case {
    const char* name;
    std::function<bool()> call;  // true when the result is the expected one
  } cases[] = {
      {"create", [] { return create(8) != 0; }},
      {"create of size 0", [] { return create(0) == 0; }},
      {"create of negative size", [] { return create(-3) == 0; }},
      {"display of a fresh cache", [&] { return display(h) == nullptr; }},
      {"sample", [&] { return sample(h, 16) == JNI_TRUE; }},
      {"sample of depth 0", [&] { return sample(h, 0) == JNI_TRUE; }},
      {"sample of negative depth", [&] { return sample(h, -1) == JNI_FALSE; }},
      {"display", [&] { return display(h) != nullptr; }},
      {"clear", [&] { return clear(h) == JNI_TRUE; }},
      {"display of a cleared cache", [&] { return display(h) == nullptr; }},
      {"sample of handle 0", [] { return sample(0, 16) == JNI_FALSE; }},
      {"clear of handle 0", [] { return clear(0) == JNI_FALSE; }},
      {"display of handle 0", [] { return display(0) == nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    envs.reset();
    EXPECT_TRUE(c.call());
    EXPECT_EQ(take_exception(), "");
    EXPECT_LE(envs.obtained(), 1);
    EXPECT_EQ(envs.disposed(), envs.obtained());
  }
  // Thousands of calls leave no environment behind.
  envs.reset();
  for (int i = 0; i < 1000; i++) {
    ASSERT_TRUE(sample(h, 8));
    jobjectArray out = display(h);
    ASSERT_NE(out, nullptr);
    env()->DeleteLocalRef(out);
  }
  EXPECT_EQ(envs.obtained(), 2000);
  EXPECT_EQ(envs.disposed(), 2000);
  env()->PopLocalFrame(nullptr);
}

TEST(ProfileNatives, CreateGivesZeroWhenMemoryIsShort) {
  CountedEnvironments envs;
  for (int fail_at : {1, 2, 3, 4}) {
    SCOPED_TRACE(fail_at);
    envs.reset(fail_at);
    EXPECT_EQ(create(16), 0);
    EXPECT_EQ(envs.disposed(), 1);
  }
}

TEST(ProfileNatives, ASampleCountsEveryLiveThreadOnce) {
  env()->PushLocalFrame(64);
  profile_test::TestJvmti jvmti(false);
  auto thread_count = [&] {
    jvmtiStackInfo* info = nullptr;
    jint n = -1;
    if (jvmti->GetAllStackTraces(0, &info, &n) != JVMTI_ERROR_NONE) return -1;
    for (jint i = 0; i < n; i++) env()->DeleteLocalRef(info[i].thread);
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(info));
    return static_cast<int>(n);
  };
  jlong h = create(16);
  ASSERT_NE(h, 0);
  auto* cache = reinterpret_cast<lru_cache_t*>(static_cast<intptr_t>(h));
  // Depth 0: every thread's stack is empty, so all land in one entry.
  for (int attempt = 0; attempt < 3; attempt++) {
    int before = thread_count();
    ASSERT_TRUE(sample(h, 0));
    if (thread_count() != before) continue;  // a thread came or went meanwhile
    ASSERT_GE(before, 2);
    EXPECT_EQ(cache->size1 + cache->size2, 1);
    ASSERT_NE(cache->head1 != nullptr ? cache->head1 : cache->head2, nullptr);
    cache_item_t* entry = cache->head1 != nullptr ? cache->head1 : cache->head2;
    EXPECT_EQ(entry->frame_count, 0);
    EXPECT_EQ(entry->count, before);
    EXPECT_EQ(entry->size, before);
    break;
  }
  ASSERT_TRUE(clear(h));
  // A negative depth is refused and records nothing.
  EXPECT_FALSE(sample(h, -1));
  EXPECT_EQ(cache->size1 + cache->size2, 0);
  // An absurd depth is cut to what the JVM can walk instead of exhausting its memory.
  EXPECT_TRUE(sample(h, 0x7FFFFFFF));
  EXPECT_GT(cache->size1 + cache->size2, 0);
  env()->PopLocalFrame(nullptr);
}
