// SPDX-License-Identifier: Apache-2.0
// The heap dump's memory-return thread.
#include "heap.h"
#include "platform.h"

#if HAVE_MALLOC_TRIM
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <time.h>
#endif

// Disposing of the environment frees the tag map's entries, but the C
// allocator keeps freed memory for reuse, and a dump of a large heap frees
// hundreds of megabytes at once: handed back, they leave resident memory
// where it was before the dump.
//
// Not all of it is free when the dump returns: the JVM frees a disposed
// environment's tag table at a later safepoint, and the blocks behind the
// tags' weak handles when its service thread next cleans up, both within a
// few hundred milliseconds. A thread of its own hands those back as well.
#if HAVE_MALLOC_TRIM
static void* heap_trim_later(void*) {
  static const unsigned delays_ms[] = {100, 200, 400};
  for (unsigned ms : delays_ms) {
    struct timespec ts = {0, long(ms) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    malloc_trim(0);
  }
  return nullptr;
}
#endif

void heap_return_freed_memory() {
#if HAVE_MALLOC_TRIM
  malloc_trim(0);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t t;
  pthread_create(&t, &attr, heap_trim_later, nullptr);
  pthread_attr_destroy(&attr);
#endif
}
