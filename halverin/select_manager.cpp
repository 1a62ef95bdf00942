// SPDX-License-Identifier: Apache-2.0
// The select manager: parks idle keep-alive connections by descriptor in one
// edge-triggered poller; one thread selects while others add and remove.
// Where the system has no poller (the portable build) no manager can be
// created, and every call returns its neutral value.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "com_quendo_jni_SelectManagerJni.h"
#include "halverin_os.h"
#include "os.h"

namespace {

// The states the record's `max` holds.
enum select_state : int {
  kSelectCreated = 0,
  kSelectReady = 1,  // initialised: adds, selects and removals work
  kSelectClosed = -1,
};

// Who owns what: one thread selects while others add and remove, and any of
// them may close. `max` and `epoll_fd` are atomics for that reason, and the
// epoll descriptor is closed only once no call works on it any more (`calls`):
// closing it under a call in progress would let the descriptor's number be
// reused by another open, and the call would register with, or wait on,
// whatever holds the number then. The wake-up pipe is written by initNative
// alone, before other threads know the manager, and closed by freeNative.
struct select_t {
  std::atomic<int> max{kSelectCreated};  // the state, one of select_state
  int pipe[2] = {-1, -1};                // wakes a select in progress when the manager closes
  std::atomic<int> epoll_fd{0};          // 0 before init and after close
  std::atomic<int> calls{0};             // calls that work on epoll_fd now
};

constexpr int kSelectBatch = 1024;
constexpr uint64_t kSelectWakeMark = UINT64_MAX;  // mark of the wake-up pipe, never a descriptor
// The flags of a result entry, as Java declares them, above the descriptor's 32 bits.
constexpr jlong kSelectHangupBit = com_quendo_jni_SelectManagerJni_HANGUP;
constexpr jlong kSelectReadableBit = com_quendo_jni_SelectManagerJni_READABLE;
static_assert(kSelectHangupBit == 1LL << 32 && kSelectReadableBit == 1LL << 33, "bit 32 hang-up, bit 33 readable");
constexpr jint kWaitRead = com_quendo_jni_SelectManagerJni_WAIT_READ;
constexpr jint kWaitWrite = com_quendo_jni_SelectManagerJni_WAIT_WRITE;
constexpr jint kRefused = com_quendo_jni_SelectManagerJni_REFUSED;

// The record behind a handle. Without a poller no record exists, so no handle
// names one, whatever the caller passes.
select_t* as_select(jlong h) { return halverin::os_have_poller() ? reinterpret_cast<select_t*>(h) : nullptr; }

// Takes the epoll instance out of the record and closes it; whoever comes
// second finds 0 and closes nothing.
void select_release_epoll(select_t* sel) {
  int fd = sel->epoll_fd.exchange(0);
  if (fd > 0) close(fd);
}

// One call on the epoll instance. While it lives, the descriptor it read
// stays open whatever another thread closes; the last call out of a closed
// manager closes the instance. The counter is raised before the state is
// read, and the close sets the state before it reads the counter (both
// sequentially consistent), so either the call sees the close or the close
// sees the call.
class SelectCall {
 public:
  explicit SelectCall(select_t* sel) : sel_(sel) {
    sel->calls.fetch_add(1);
    ready_ = sel->max.load() == kSelectReady;
    if (ready_) epoll_ = sel->epoll_fd.load();
  }
  ~SelectCall() {
    if (sel_->calls.fetch_sub(1) == 1 && sel_->max.load() == kSelectClosed) select_release_epoll(sel_);
  }
  SelectCall(const SelectCall&) = delete;
  SelectCall& operator=(const SelectCall&) = delete;

  // Whether the manager was initialised and not closed as the call began.
  bool ready() const { return ready_; }
  // The epoll descriptor of an initialised manager, or 0 or less when there is none.
  int epoll() const { return epoll_; }

 private:
  select_t* sel_;
  bool ready_ = false;
  int epoll_ = 0;
};

void select_close_pipe(select_t* sel) {
  for (int& fd : sel->pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// The wake-up pipe is registered level-triggered under a mark no descriptor
// can have; a failure leaves the manager usable, only without the wake-up.
void select_open_pipe(select_t* sel, int epoll_fd) {
  if (halverin::os_wake_pipe(sel->pipe) != 0) {
    sel->pipe[0] = sel->pipe[1] = -1;
    return;
  }
  if (halverin::os_poller_add(epoll_fd, sel->pipe[0], kSelectWakeMark, false) != 0) select_close_pipe(sel);
}

// Registers `fd` (or changes its registration) for a direction: 0, kRefused
// when the poller refuses, -1 for a bad direction or a manager not usable.
jint select_watch(const SelectCall& call, jint fd, bool is_first, jint direction) {
  if (call.epoll() <= 0) return -1;
  if (direction != kWaitRead && direction != kWaitWrite) return -1;
  return halverin::os_poller_watch(call.epoll(), fd, (uint64_t)(uint32_t)fd, is_first, direction == kWaitWrite) == 0
             ? 0
             : kRefused;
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
  void* mem = qel_malloc(sizeof(select_t));
  if (mem == nullptr) return 0;
  return reinterpret_cast<jlong>(new (mem) select_t());
}

JNIEXPORT void JNICALL Java_com_quendo_jni_SelectManagerJni_initNative(JNIEnv* env, jobject, jlong manager_fd) {
  select_t* sel = as_select(manager_fd);
  if (sel == nullptr) return;
  int epoll_fd = halverin::os_poller_create();
  int earlier = sel->epoll_fd.exchange(epoll_fd);
  if (earlier != 0) {
    halverin_throw_exception(env, "java/io/IOException", "duplicate init for SelectManagerJni");
    // The earlier instance and its registrations are dropped, not leaked.
    if (earlier > 0) close(earlier);
  }
  // A pipe of an earlier init (closed or not) may hold the wake-up of its close.
  select_close_pipe(sel);
  if (epoll_fd > 0) select_open_pipe(sel, epoll_fd);
  sel->max.store(kSelectReady);
}

// The immediate check stays: input that arrived before or during the
// registration raises no edge, and the answer tells the caller to read at
// once. A refused registration raises its IOException and returns -1 as
// well, the one native here that reports through both.
JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_addNative(JNIEnv* env, jobject, jlong manager_fd,
                                                                       jint fd, jboolean is_first) {
  select_t* sel = as_select(manager_fd);
  if (fd < 0 || sel == nullptr) return -1;
  SelectCall call(sel);
  if (call.epoll() <= 0) return -1;
  if (is_first && halverin::os_poller_add(call.epoll(), fd, (uint64_t)(uint32_t)fd, true) != 0) {
    halverin_printf_exception(env, "java/io/IOException", "failed to add EPOLL for fd=%d (errno=%d)\n", fd, errno);
    return -1;
  }
  return poll_read(fd, 0);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_waitNative(JNIEnv*, jobject, jlong manager_fd, jint fd,
                                                                        jboolean is_first, jint direction) {
  select_t* sel = as_select(manager_fd);
  if (fd < 0 || sel == nullptr) return -1;
  SelectCall call(sel);
  jint r = select_watch(call, fd, is_first, direction);
  if (r != 0) return r;
  // Readiness that came before the registration (or its change) raises no edge.
  return direction == kWaitWrite ? poll_write(fd, 0) : poll_read(fd, 0);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_armNative(JNIEnv*, jobject, jlong manager_fd, jint fd,
                                                                       jboolean is_first, jint direction) {
  select_t* sel = as_select(manager_fd);
  if (fd < 0 || sel == nullptr) return -1;
  SelectCall call(sel);
  return select_watch(call, fd, is_first, direction);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_removeNative(JNIEnv*, jobject, jlong manager_fd,
                                                                          jint fd) {
  select_t* sel = as_select(manager_fd);
  if (fd < 0 || sel == nullptr) return -1;
  SelectCall call(sel);
  // Descriptor 0 is never this manager's instance (0 means none), so nothing
  // is unregistered from whatever else holds it.
  if (call.epoll() > 0 && halverin::os_poller_remove(call.epoll(), fd) != 0) return errno >= 2 ? -errno : -1;
  return call.ready() ? fd : -1;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_selectNative(JNIEnv* env, jobject, jlong manager_fd,
                                                                          jlong timeout_ms, jlongArray j_fds) {
  select_t* sel = as_select(manager_fd);
  if (sel == nullptr || j_fds == nullptr) return -1;
  jsize room = env->GetArrayLength(j_fds);
  SelectCall call(sel);
  if (call.epoll() <= 0) return -1;
  halverin::os_ready_t ready[kSelectBatch];
  int n = halverin::os_poller_wait(call.epoll(), ready, room < kSelectBatch ? room : kSelectBatch, (int)timeout_ms);
  if (n <= 0) return n < 0 ? -1 : 0;
  jlong entries[kSelectBatch];
  int count = 0;
  for (int i = 0; i < n; i++) {
    if (ready[i].mark != kSelectWakeMark) entries[count++] = select_entry(ready[i]);
  }
  if (count == 0) return sel->max.load() == kSelectReady ? 0 : -1;  // only the wake-up of a close
  env->SetLongArrayRegion(j_fds, 0, count, entries);
  return count;
}

JNIEXPORT void JNICALL Java_com_quendo_jni_SelectManagerJni_closeNative(JNIEnv*, jobject, jlong manager_fd) {
  select_t* sel = as_select(manager_fd);
  if (sel == nullptr) return;
  if (sel->max.exchange(kSelectClosed) != kSelectClosed) {
    // Wakes a select in progress; the pipe stays open until the record is
    // freed, since closing it could withdraw the event before it is seen.
    if (sel->pipe[1] >= 0) {
      char b = 1;
      if (write(sel->pipe[1], &b, 1) < 0) {
        // a full pipe already wakes the select
      }
    }
  }
  // A call still inside closes the instance as it leaves.
  if (sel->calls.load() == 0) select_release_epoll(sel);
}

JNIEXPORT void JNICALL Java_com_quendo_jni_SelectManagerJni_freeNative(JNIEnv*, jobject, jlong manager_fd) {
  select_t* sel = as_select(manager_fd);
  if (sel == nullptr) return;
  select_close_pipe(sel);
  sel->~select_t();
  qel_free(sel);
}

}  // extern "C"
