// SPDX-License-Identifier: Apache-2.0
// The side of os.h for systems without Linux's facilities (macOS, and the
// portable variant built on Linux): select-based waits, no corking, no
// sendfile, no poller, no /proc.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include "os.h"
#include "socket_util.h"

namespace halverin {

namespace {

// select() sets cannot hold descriptors at or above FD_SETSIZE; those wait
// with poll() instead.
int select_wait(int fd, int ms, bool for_write) {
  if (fd >= FD_SETSIZE) {
    pollfd p = {fd, (short)(for_write ? POLLOUT : (POLLIN | POLLPRI)), 0};
    return poll(&p, 1, ms);
  }
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval tv = to_timeval(ms);
  if (ms < 0) {
    errno = EINVAL;
    return -1;
  }
  return select(fd + 1, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &tv);
}

}  // namespace

int os_wait_readable(int fd, int ms) { return select_wait(fd, ms, false); }

int os_wait_writable(int fd, int ms) { return select_wait(fd, ms, true); }

int os_input_pending(int fd) {
  // A descriptor past the select set's room is reported as not known to be readable.
  if (fd >= FD_SETSIZE) return 0;
  return select_wait(fd, 0, false) > 0 ? 1 : 0;
}

bool os_have_cork() { return false; }

void os_set_cork(int, bool) {}

int os_share_port(int fd) {
#if defined(SO_REUSEPORT)
  int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
#else
  (void)fd;
  errno = ENOPROTOOPT;
  return -1;
#endif
}

bool os_have_sendfile() { return false; }

long os_send_file(int, int, long, int* error) {
  *error = ENOSYS;
  return -1;
}

long os_send_file_at(int, int, long*, long, int* error) {
  *error = ENOSYS;
  return -1;
}

bool os_have_poller() { return false; }

int os_wake_pipe(int fds[2]) {
  if (pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; i++) {
    fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
  return 0;
}

int os_poller_create() {
  errno = ENOSYS;
  return -1;
}

int os_poller_add(int, int, uint64_t, bool) {
  errno = ENOSYS;
  return -1;
}

int os_poller_watch(int, int, uint64_t, bool, bool) {
  errno = ENOSYS;
  return -1;
}

int os_poller_remove(int, int) {
  errno = ENOSYS;
  return -1;
}

int os_poller_wait(int, os_ready_t*, int, int) {
  errno = ENOSYS;
  return -1;
}

const char* os_kernel_version_file() { return nullptr; }

}  // namespace halverin
