// SPDX-License-Identifier: Apache-2.0
// Unit thread_clock of libhalverin: per-thread CPU time between two samples.
#include "thread_clock.h"

#include <stdlib.h>
#include <string.h>

#include "jni_jvmti.h"

namespace {

// Compares instead of subtracting, since a jlong difference cut to int could get the wrong sign;
// tids 5 and 9 give 0 - 1 = -1. The sort and the search must share this order.
int compare_tid(const void* a, const void* b) {
  jlong x = static_cast<const thread_clock_entry_t*>(a)->tid;
  jlong y = static_cast<const thread_clock_entry_t*>(b)->tid;
  return (x > y) - (x < y);
}

thread_clock_entry_t* entries(jvmtiEnv* jvmti, jint n) {
  return static_cast<thread_clock_entry_t*>(jvmti_allocate(jvmti, jlong(n) * jlong(sizeof(thread_clock_entry_t))));
}

}  // namespace

thread_clock_t* thread_clock_create(jvmtiEnv* jvmti, jint capacity) {
  if (capacity < 1) capacity = 1;
  auto* clock = static_cast<thread_clock_t*>(jvmti_allocate(jvmti, sizeof(thread_clock_t)));
  if (clock == nullptr) return nullptr;
  memset(clock, 0, sizeof(*clock));
  clock->last = entries(jvmti, capacity);
  clock->next = entries(jvmti, capacity);
  if (clock->last == nullptr || clock->next == nullptr) {
    jvmti_deallocate(jvmti, clock->last);
    jvmti_deallocate(jvmti, clock->next);
    jvmti_deallocate(jvmti, clock);
    return nullptr;
  }
  clock->capacity = capacity;
  return clock;
}

bool thread_clock_begin(jvmtiEnv* jvmti, thread_clock_t* clock, jint threads) {
  clock->next_count = 0;
  if (threads <= clock->capacity) return true;
  jint capacity = threads + threads / 2;
  thread_clock_entry_t* last = entries(jvmti, capacity);
  thread_clock_entry_t* next = entries(jvmti, capacity);
  if (last == nullptr || next == nullptr) {
    jvmti_deallocate(jvmti, last);
    jvmti_deallocate(jvmti, next);
    return false;
  }
  memcpy(last, clock->last, size_t(clock->last_count) * sizeof(thread_clock_entry_t));
  jvmti_deallocate(jvmti, clock->last);
  jvmti_deallocate(jvmti, clock->next);
  clock->last = last;
  clock->next = next;
  clock->capacity = capacity;
  return true;
}

jlong thread_clock_advance(thread_clock_t* clock, jlong tid, jlong cpu_ns) {
  // A thread beyond the capacity is not recorded, so the next sample treats it as new.
  if (clock->next_count >= clock->capacity) return 0;
  clock->next[clock->next_count++] = thread_clock_entry_t{tid, cpu_ns};
  // The search needs only the tid; `last` is already sorted, while `next` stays in arrival order
  // until the sample ends.
  thread_clock_entry_t key{tid, 0};
  const auto* seen = static_cast<const thread_clock_entry_t*>(
      bsearch(&key, clock->last, size_t(clock->last_count), sizeof(thread_clock_entry_t), compare_tid));
  // A clock that went backwards belongs to a new thread that reuses the id.
  if (seen == nullptr || cpu_ns < seen->cpu_ns) return 0;
  return cpu_ns - seen->cpu_ns;
}

void thread_clock_end(thread_clock_t* clock) {
  // Sorting must come before the next sample, whose binary searches run on this list.
  qsort(clock->next, size_t(clock->next_count), sizeof(thread_clock_entry_t), compare_tid);
  thread_clock_entry_t* t = clock->last;
  clock->last = clock->next;
  clock->last_count = clock->next_count;
  // The old array is reused for the next sample, so ending one allocates nothing.
  clock->next = t;
  clock->next_count = 0;
}
