// SPDX-License-Identifier: Apache-2.0
// The readiness pollers behind the parking connections: plain descriptors of
// edge-triggered pollers that Java owns, and one call that harvests many ready
// descriptors into a long[] so that a poller running on a carrier thread spends
// one native call per batch. Where the system has no poller (the portable build)
// no poller can be created and Java falls back to its timed waits.
#include <errno.h>
#include <stdint.h>
#include <unistd.h>

#include "com_quendo_vt_VtPollerJni.h"
#include "os.h"

namespace {

constexpr int kHarvestBatch = 256;
constexpr jlong kHangupBit = com_quendo_vt_VtPollerJni_HANGUP;
constexpr jlong kReadableBit = com_quendo_vt_VtPollerJni_READABLE;
static_assert(kHangupBit == 1LL << 32 && kReadableBit == 1LL << 33, "bit 32 hang-up, bit 33 readable");

jint result_of(int rc) { return rc == 0 ? 0 : (errno > 0 ? -errno : -1); }

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_quendo_vt_VtPollerJni_create(JNIEnv*, jclass) {
  if (!halverin::os_have_poller()) return -1;
  return halverin::os_poller_create();
}

// A connection is registered once for input and output, edge-triggered: every
// change of its state is reported, so no wait ever needs to change it.
JNIEXPORT jint JNICALL Java_com_quendo_vt_VtPollerJni_watch(JNIEnv*, jclass, jint poller, jint fd) {
  if (poller < 0 || fd < 0) return -EBADF;
  return result_of(halverin::os_poller_watch(poller, fd, (uint32_t)fd, true, true));
}

// Another poller's descriptor, reported for as long as that poller has ready
// descriptors: the master's view of a carrier poller that went to sleep.
JNIEXPORT jint JNICALL Java_com_quendo_vt_VtPollerJni_watchPoller(JNIEnv*, jclass, jint poller, jint fd) {
  if (poller < 0 || fd < 0) return -EBADF;
  return result_of(halverin::os_poller_add(poller, fd, (uint32_t)fd, false));
}

JNIEXPORT jint JNICALL Java_com_quendo_vt_VtPollerJni_forget(JNIEnv*, jclass, jint poller, jint fd) {
  if (poller < 0 || fd < 0) return -EBADF;
  return result_of(halverin::os_poller_remove(poller, fd));
}

// Up to ready.length entries (descriptor in bits 0-31, the flags above), within
// `ms` milliseconds (0: never waits, negative: without limit). The count, 0
// when nothing was ready or the wait was interrupted, or -errno.
JNIEXPORT jint JNICALL Java_com_quendo_vt_VtPollerJni_harvest(JNIEnv* env, jclass, jint poller, jlongArray ready,
                                                              jint ms) {
  if (poller < 0 || ready == nullptr) return -EBADF;
  jsize room = env->GetArrayLength(ready);
  if (room > kHarvestBatch) room = kHarvestBatch;
  if (room <= 0) return 0;
  halverin::os_ready_t got[kHarvestBatch];
  int n = halverin::os_poller_wait(poller, got, room, ms);
  if (n < 0) return errno == EINTR ? 0 : (errno > 0 ? -errno : -1);
  jlong entries[kHarvestBatch];
  for (int i = 0; i < n; i++) {
    jlong e = (jlong)(uint32_t)got[i].mark;
    if (got[i].hangup) e |= kHangupBit;
    if (got[i].readable) e |= kReadableBit;
    entries[i] = e;
  }
  if (n > 0) env->SetLongArrayRegion(ready, 0, n, entries);
  return n;
}

JNIEXPORT void JNICALL Java_com_quendo_vt_VtPollerJni_close(JNIEnv*, jclass, jint poller) {
  if (poller >= 0) close(poller);
}

}  // extern "C"
