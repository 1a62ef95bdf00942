// SPDX-License-Identifier: Apache-2.0
// The launcher's calls around its children: reaping them and decoding their
// status, what they inherit (close-on-exec), and the descriptor limit.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "com_quendo_jni_JniProcess.h"
#include "halverin_os.h"
#include "platform.h"
#include "process_launch.h"

namespace {

jint soft_fd_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur == RLIM_INFINITY) return -1;
  return rl.rlim_cur > (rlim_t)INT_MAX ? INT_MAX : (jint)rl.rlim_cur;
}

// Where a system reports no bound on descriptors, the loop stops at the
// largest table Linux allows by default.
constexpr int kNoLimitEnd = 1 << 20;

}  // namespace

namespace halverin {

void mark_cloexec_each(int first) {
  jint limit = soft_fd_limit();
  int end = limit < 0 || limit > kNoLimitEnd ? kNoLimitEnd : (int)limit;
  for (int fd = first; fd < end; fd++) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void mark_cloexec_from(int first) {
#if HAVE_CLOSE_RANGE
  // Every open descriptor, whatever the limit was when it was opened; kernels
  // before 5.11 refuse the flag, and the loop below does the work instead.
  if (close_range((unsigned)first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  mark_cloexec_each(first);
}

}  // namespace halverin

extern "C" {

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniProcess_waitpid(JNIEnv* env, jclass, jint pid, jboolean is_block) {
  if (pid < 0) {
    halverin_throw_exception(env, "java/lang/IllegalArgumentException", "invalid pid");
    return -1;
  }
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, is_block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return -1;
  if (r < 0) {
    halverin_printf_exception(env, "java/lang/IllegalArgumentException", "invalid result %d", (int)r);
    return -1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Up to the current limit rather than a fixed 4095: setFdMax raises the limit
// to 131072, and a descriptor above 4095 would otherwise reach every child.
JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniProcess_clearSaveOnExec(JNIEnv*, jclass) {
  halverin::mark_cloexec_from(3);
  return JNI_TRUE;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniProcess_getFdMax(JNIEnv*, jclass) { return soft_fd_limit(); }

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniProcess_setFdMax(JNIEnv*, jclass) {
  const rlim_t target = 131072;
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < target) {
    // Raise only: a hard limit above the target is kept, since an
    // unprivileged process could never get it back.
    struct rlimit want = {target, rl.rlim_max == RLIM_INFINITY || rl.rlim_max > target ? rl.rlim_max : target};
    if (setrlimit(RLIMIT_NOFILE, &want) != 0) {
      struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_NOFILE, &unlimited);
    }
  }
  return soft_fd_limit();
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniProcess_isNativeBootAvailable(JNIEnv*, jclass) { return JNI_TRUE; }

}  // extern "C"
