// Unit jni_vfs of libhalverin: the select manager, file streams, path
// operations and file status, CRC-64 of files and directories, the system log
// bridge, and file ownership. Each area keeps its own includes and helpers in
// its section below.
#include "halverin_os.h"

// ===== select manager =====================================================
// Parks idle keep-alive connections by descriptor in one edge-triggered epoll
// instance; one thread selects while others add and remove. Without epoll
// (the portable build) every entry point is a stub.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>
#if defined(HAVE_EPOLL)
#include <sys/epoll.h>
#endif

#include "com_quendo_jni_SelectManagerJni.h"

namespace {

struct select_t {
  int max;         // 0 created, 1 initialised, -1 closed
  int has_more;    // unused
  int has_update;  // 1 once closed
  int pipe[2];     // wakes a select in progress when the manager closes
  pthread_t thread_id;
  int epoll_fd;    // 0 before init and after close
};

#if defined(HAVE_EPOLL)
constexpr int kSelectSizeHint = 131072;
constexpr int kSelectBatch = 1024;
constexpr uint64_t kSelectWakeMark = UINT64_MAX;  // event data of the wake-up pipe, never a descriptor
constexpr jlong kSelectHangupBit = 1LL << 32;
constexpr jlong kSelectReadableBit = 1LL << 33;

select_t* as_select(jlong h) { return reinterpret_cast<select_t*>(h); }

void select_close_pipe(select_t* sel) {
  for (int& fd : sel->pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// The wake-up pipe is registered level-triggered under a mark no descriptor
// can have; a failure leaves the manager usable, only without the wake-up.
void select_open_pipe(select_t* sel) {
  if (pipe2(sel->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    sel->pipe[0] = sel->pipe[1] = -1;
    return;
  }
  epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = EPOLLIN;
  ev.data.u64 = kSelectWakeMark;
  if (epoll_ctl(sel->epoll_fd, EPOLL_CTL_ADD, sel->pipe[0], &ev) != 0) select_close_pipe(sel);
}

jlong select_entry(const epoll_event& ev) {
  jlong entry = (jlong)(uint32_t)ev.data.fd;
  if (ev.events & (EPOLLRDHUP | EPOLLHUP)) entry |= kSelectHangupBit;
  if (ev.events & (EPOLLIN | EPOLLPRI | EPOLLERR)) entry |= kSelectReadableBit;
  return entry;
}
#endif

}  // namespace

extern "C" {

#if defined(HAVE_EPOLL)

JNIEXPORT jlong JNICALL Java_com_quendo_jni_SelectManagerJni_createNative(JNIEnv*, jobject) {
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
  sel->thread_id = pthread_self();
  sel->epoll_fd = epoll_create(kSelectSizeHint);
  sel->max = 1;
  if (sel->epoll_fd > 0) select_open_pipe(sel);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_addNative(JNIEnv* env, jobject, jlong manager_fd,
                                                                       jint fd, jboolean is_first) {
  select_t* sel = as_select(manager_fd);
  if (fd < 0 || sel == nullptr || sel->epoll_fd <= 0) return -1;
  if (is_first) {
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLHUP | EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd;
    if (epoll_ctl(sel->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      halverin_printf_exception(env, "java/io/IOException", "failed to add EPOLL for fd=%d (errno=%d)\n", fd,
                                errno);
      return -1;
    }
  }
  // Input that arrived before or during the registration raises no edge.
  return poll_read(fd, 0);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_removeNative(JNIEnv*, jobject, jlong manager_fd,
                                                                          jint fd) {
  select_t* sel = as_select(manager_fd);
  if (fd < 0 || sel == nullptr) return -1;
  // Descriptor 0 is never this manager's instance (0 means none), so nothing
  // is unregistered from whatever else holds it.
  if (sel->epoll_fd > 0) {
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    if (epoll_ctl(sel->epoll_fd, EPOLL_CTL_DEL, fd, &ev) != 0) return errno >= 2 ? -errno : -1;
  }
  return sel->max <= 0 ? -1 : fd;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_selectNative(JNIEnv* env, jobject, jlong manager_fd,
                                                                          jlong timeout_ms, jlongArray j_fds) {
  select_t* sel = as_select(manager_fd);
  if (sel == nullptr || j_fds == nullptr || sel->max <= 0) return -1;
  jsize room = env->GetArrayLength(j_fds);
  epoll_event events[kSelectBatch];
  int n = epoll_wait(sel->epoll_fd, events, room < kSelectBatch ? room : kSelectBatch, (int)timeout_ms);
  if (n <= 0) return n < 0 ? -1 : 0;
  jlong entries[kSelectBatch];
  int count = 0;
  for (int i = 0; i < n; i++) {
    if (events[i].data.u64 != kSelectWakeMark) entries[count++] = select_entry(events[i]);
  }
  if (count == 0) return sel->max <= 0 ? -1 : 0;  // only the wake-up of a close
  env->SetLongArrayRegion(j_fds, 0, count, entries);
  return count;
}

JNIEXPORT void JNICALL Java_com_quendo_jni_SelectManagerJni_closeNative(JNIEnv*, jobject, jlong manager_fd) {
  select_t* sel = as_select(manager_fd);
  if (sel == nullptr) return;
  if (sel->max >= 0) {
    sel->has_update = 1;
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

#else  // no epoll: the select manager is not available

JNIEXPORT jlong JNICALL Java_com_quendo_jni_SelectManagerJni_createNative(JNIEnv*, jobject) { return 0; }
JNIEXPORT void JNICALL Java_com_quendo_jni_SelectManagerJni_initNative(JNIEnv*, jobject, jlong) {}
JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_addNative(JNIEnv*, jobject, jlong, jint, jboolean) {
  return -1;
}
JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_removeNative(JNIEnv*, jobject, jlong, jint) {
  return -1;
}
JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_selectNative(JNIEnv*, jobject, jlong, jlong,
                                                                          jlongArray) {
  return -1;
}
JNIEXPORT void JNICALL Java_com_quendo_jni_SelectManagerJni_closeNative(JNIEnv*, jobject, jlong) {}
JNIEXPORT void JNICALL Java_com_quendo_jni_SelectManagerJni_freeNative(JNIEnv*, jobject, jlong) {}

#endif

}  // extern "C"

// ===== end of select manager ==============================================



// ===== file streams, paths, file status, CRC-64, syslog ===================

// ===== end of file streams, paths, file status, CRC-64, syslog ============



// ===== user switch and ownership ==========================================

// ===== end of user switch and ownership ===================================
