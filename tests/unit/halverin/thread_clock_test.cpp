// SPDX-License-Identifier: Apache-2.0
// The per-thread CPU clock of the CPU profile: what a thread used between two
// samples, threads that come and go, lists that grow, and ids that are reused.
#include <gtest/gtest.h>

#include "profile_test_env.h"
#include "thread_clock.h"

namespace {

using profile_test::reset_counters;
using profile_test::TestJvmti;

struct Step {
  jlong tid;
  jlong cpu_ns;
  jlong used;  // what the clock reports for it
};

// One sample: every step advanced in order, then the sample ends.
void sample(jvmtiEnv* jvmti, thread_clock_t* clock, const std::vector<Step>& steps) {
  ASSERT_TRUE(thread_clock_begin(jvmti, clock, jint(steps.size())));
  for (const Step& s : steps) EXPECT_EQ(thread_clock_advance(clock, s.tid, s.cpu_ns), s.used) << "thread " << s.tid;
  thread_clock_end(clock);
}

TEST(ThreadClock, ReportsWhatEachThreadUsedSinceItsSampleBefore) {
  TestJvmti jvmti;
  thread_clock_t* clock = thread_clock_create(jvmti.get(), 2);
  ASSERT_NE(clock, nullptr);
  // Threads first seen only start their clock; ids arrive in any order.
  sample(jvmti.get(), clock, {{7, 100, 0}, {3, 50, 0}});
  sample(jvmti.get(), clock, {{3, 80, 30}, {7, 100, 0}, {9, 5, 0}});
  // Five threads: the lists grow past their first capacity.
  sample(jvmti.get(), clock, {{9, 25, 20}, {1, 1, 0}, {2, 2, 0}, {7, 160, 60}, {4, 4, 0}});
  // Thread 3 missed the sample before, so it starts afresh; a clock that went
  // back belongs to a new thread with an old id (9).
  sample(jvmti.get(), clock, {{3, 500, 0}, {9, 1, 0}, {7, 170, 10}});
  sample(jvmti.get(), clock, {{9, 11, 10}});
  thread_clock_t* none = thread_clock_create(jvmti.get(), 0);
  ASSERT_NE(none, nullptr);  // a capacity below one is one
  sample(jvmti.get(), none, {{1, 10, 0}, {2, 20, 0}});
  sample(jvmti.get(), none, {{2, 25, 5}, {1, 12, 2}});
}

TEST(ThreadClock, FailedAllocationsLeaveTheClockAsItWas) {
  TestJvmti jvmti;
  reset_counters(2);  // the clock record succeeds, its first list does not
  EXPECT_EQ(thread_clock_create(jvmti.get(), 4), nullptr);
  reset_counters();
  thread_clock_t* clock = thread_clock_create(jvmti.get(), 1);
  ASSERT_NE(clock, nullptr);
  sample(jvmti.get(), clock, {{1, 10, 0}});
  reset_counters(1);
  EXPECT_FALSE(thread_clock_begin(jvmti.get(), clock, 3));  // cannot grow: the sample is skipped
  reset_counters();
  sample(jvmti.get(), clock, {{1, 15, 5}});  // the last sample is still there
}

}  // namespace
