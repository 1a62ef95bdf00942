// The select manager: parks idle keep-alive connections by descriptor in one
// edge-triggered poller; one thread selects while others add and remove.
// Where the system has no poller (the portable build) no manager can be
// created, and every call returns its neutral value.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "com_quendo_jni_SelectManagerJni.h"
#include "halverin_os.h"
#include "os.h"

namespace {

struct select_t {
  int max;       // 0 created, 1 initialised, -1 closed
  int pipe[2];   // wakes a select in progress when the manager closes
  int epoll_fd;  // 0 before init and after close
};

constexpr int kSelectBatch = 1024;
constexpr uint64_t kSelectWakeMark = UINT64_MAX;  // mark of the wake-up pipe, never a descriptor
// The flags of a result entry, as Java declares them, above the descriptor's 32 bits.
constexpr jlong kSelectHangupBit = com_quendo_jni_SelectManagerJni_HANGUP;
constexpr jlong kSelectReadableBit = com_quendo_jni_SelectManagerJni_READABLE;
static_assert(kSelectHangupBit == 1LL << 32 && kSelectReadableBit == 1LL << 33, "bit 32 hang-up, bit 33 readable");

// The record behind a handle. Without a poller no record exists, so no handle
// names one, whatever the caller passes.
select_t* as_select(jlong h) { return halverin::os_have_poller() ? reinterpret_cast<select_t*>(h) : nullptr; }

void select_close_pipe(select_t* sel) {
  for (int& fd : sel->pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// The wake-up pipe is registered level-triggered under a mark no descriptor
// can have; a failure leaves the manager usable, only without the wake-up.
void select_open_pipe(select_t* sel) {
  if (halverin::os_wake_pipe(sel->pipe) != 0) {
    sel->pipe[0] = sel->pipe[1] = -1;
    return;
  }
  if (halverin::os_poller_add(sel->epoll_fd, sel->pipe[0], kSelectWakeMark, false) != 0) select_close_pipe(sel);
}

jlong select_entry(const halverin::os_ready_t& ready) {
  jlong entry = (jlong)(uint32_t)ready.mark;
  if (ready.hangup) entry |= kSelectHangupBit;
  if (ready.readable) entry |= kSelectReadableBit;
  return entry;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_quendo_jni_SelectManagerJni_createNative(JNIEnv*, jobject) {
  if (!halverin::os_have_poller()) return 0;
  auto* sel = static_cast<select_t*>(qel_malloc(sizeof(select_t)));
  if (sel == nullptr) return 0;
  memset(sel, 0, sizeof(*sel));
  sel->pipe[0] = sel->pipe[1] = -1;
  return reinterpret_cast<jlong>(sel);
}

JNIEXPORT void JNICALL Java_com_quendo_jni_SelectManagerJni_initNative(JNIEnv* env, jobject, jlong manager_fd) {
  select_t* sel = as_select(manager_fd);
  if (sel == nullptr) return;
  if (sel->epoll_fd != 0) {
    halverin_throw_exception(env, "java/io/IOException", "duplicate init for SelectManagerJni");
    // The earlier instance and its registrations are dropped, not leaked.
    select_close_pipe(sel);
    if (sel->epoll_fd > 0) close(sel->epoll_fd);
  }
  sel->epoll_fd = halverin::os_poller_create();
  sel->max = 1;
  if (sel->epoll_fd > 0) select_open_pipe(sel);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_addNative(JNIEnv* env, jobject, jlong manager_fd,
                                                                       jint fd, jboolean is_first) {
  select_t* sel = as_select(manager_fd);
  if (fd < 0 || sel == nullptr || sel->epoll_fd <= 0) return -1;
  if (is_first && halverin::os_poller_add(sel->epoll_fd, fd, (uint64_t)(uint32_t)fd, true) != 0) {
    halverin_printf_exception(env, "java/io/IOException", "failed to add EPOLL for fd=%d (errno=%d)\n", fd, errno);
    return -1;
  }
  // Input that arrived before or during the registration raises no edge.
  return poll_read(fd, 0);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_waitNative(JNIEnv* env, jobject, jlong manager_fd,
                                                                        jint fd, jboolean is_first, jint direction) {
  select_t* sel = as_select(manager_fd);
  if (fd < 0 || sel == nullptr || sel->epoll_fd <= 0) return -1;
  if (direction != com_quendo_jni_SelectManagerJni_WAIT_READ && direction != com_quendo_jni_SelectManagerJni_WAIT_WRITE)
    return -1;
  bool for_write = direction == com_quendo_jni_SelectManagerJni_WAIT_WRITE;
  if (halverin::os_poller_watch(sel->epoll_fd, fd, (uint64_t)(uint32_t)fd, is_first, for_write) != 0) {
    halverin_printf_exception(env, "java/io/IOException", "failed to watch EPOLL for fd=%d (errno=%d)\n", fd, errno);
    return -1;
  }
  // Readiness that came before the registration (or its change) raises no edge.
  return for_write ? poll_write(fd, 0) : poll_read(fd, 0);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_removeNative(JNIEnv*, jobject, jlong manager_fd,
                                                                          jint fd) {
  select_t* sel = as_select(manager_fd);
  if (fd < 0 || sel == nullptr) return -1;
  // Descriptor 0 is never this manager's instance (0 means none), so nothing
  // is unregistered from whatever else holds it.
  if (sel->epoll_fd > 0 && halverin::os_poller_remove(sel->epoll_fd, fd) != 0) return errno >= 2 ? -errno : -1;
  return sel->max <= 0 ? -1 : fd;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_selectNative(JNIEnv* env, jobject, jlong manager_fd,
                                                                          jlong timeout_ms, jlongArray j_fds) {
  select_t* sel = as_select(manager_fd);
  if (sel == nullptr || j_fds == nullptr || sel->max <= 0) return -1;
  jsize room = env->GetArrayLength(j_fds);
  halverin::os_ready_t ready[kSelectBatch];
  int n = halverin::os_poller_wait(sel->epoll_fd, ready, room < kSelectBatch ? room : kSelectBatch, (int)timeout_ms);
  if (n <= 0) return n < 0 ? -1 : 0;
  jlong entries[kSelectBatch];
  int count = 0;
  for (int i = 0; i < n; i++) {
    if (ready[i].mark != kSelectWakeMark) entries[count++] = select_entry(ready[i]);
  }
  if (count == 0) return sel->max <= 0 ? -1 : 0;  // only the wake-up of a close
  env->SetLongArrayRegion(j_fds, 0, count, entries);
  return count;
}

JNIEXPORT void JNICALL Java_com_quendo_jni_SelectManagerJni_closeNative(JNIEnv*, jobject, jlong manager_fd) {
  select_t* sel = as_select(manager_fd);
  if (sel == nullptr) return;
  if (sel->max >= 0) {
    __atomic_store_n(&sel->max, -1, __ATOMIC_RELEASE);
    // Wakes a select in progress; the pipe stays open until the record is
    // freed, since closing it could withdraw the event before it is seen.
    if (sel->pipe[1] >= 0) {
      char b = 1;
      if (write(sel->pipe[1], &b, 1) < 0) {
        // a full pipe already wakes the select
      }
    }
  }
  if (sel->epoll_fd > 0) close(sel->epoll_fd);
  sel->epoll_fd = 0;
}

JNIEXPORT void JNICALL Java_com_quendo_jni_SelectManagerJni_freeNative(JNIEnv*, jobject, jlong manager_fd) {
  select_t* sel = as_select(manager_fd);
  if (sel == nullptr) return;
  select_close_pipe(sel);
  qel_free(sel);
}

}  // extern "C"
