// SPDX-License-Identifier: Apache-2.0
// CPU time of each thread at its last sample, so that a CPU profile weighs a
// thread's stack by what the thread used since then. Threads are known by
// their Java thread id; a thread missing from a sample is forgotten.
#pragma once

#include <jni.h>
#include <jvmti.h>

struct thread_clock_entry_t {
  jlong tid;
  jlong cpu_ns;
};

// Two lists sorted by thread id: the last sample's and the one being taken.
struct thread_clock_t {
  thread_clock_entry_t* last;
  jint last_count;
  thread_clock_entry_t* next;
  jint next_count;
  jint capacity;
};

// A clock for up to `capacity` threads per sample, grown as needed; null when memory is short.
thread_clock_t* thread_clock_create(jvmtiEnv* jvmti, jint capacity);
// Starts a sample of `threads` threads; false when the lists cannot grow to hold them.
bool thread_clock_begin(jvmtiEnv* jvmti, thread_clock_t* clock, jint threads);
// CPU nanoseconds thread `tid` used since the sample before, given its total
// `cpu_ns` now; 0 for a thread the sample before did not see. Recorded for
// the next sample.
jlong thread_clock_advance(thread_clock_t* clock, jlong tid, jlong cpu_ns);
// Ends the sample: what it recorded becomes the last sample.
void thread_clock_end(thread_clock_t* clock);
