// SPDX-License-Identifier: Apache-2.0
// The Linux side of os.h: poll with POLLRDHUP, TCP_CORK, sendfile and epoll.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os.h"
#include "socket_util.h"

namespace halverin {

namespace {
// Only a hint to old kernels; epoll grows as descriptors are added.
constexpr int kPollerSizeHint = 131072;
// Bounds the event array that os_poller_wait keeps on its stack; a larger `room` still yields at
// most this many per call, and the rest stay queued in the kernel for the next one.
constexpr int kPollerBatch = 1024;
}  // namespace

int os_wait_readable(int fd, int ms) {
  // POLLERR and POLLHUP are reported without being asked for; either one without POLLRDHUP returns
  // 1, so the caller's next read meets the condition.
  pollfd p = {fd, (short)(POLLIN | POLLPRI | POLLRDHUP), 0};
  int r = poll(&p, 1, ms);
  if (r <= 0) return r;
  if (p.revents & POLLRDHUP) {
    // poll itself succeeded here, so errno has to be set by hand.
    errno = ECONNRESET;
    return -1;
  }
  return 1;
}

int os_wait_writable(int fd, int ms) {
  pollfd p = {fd, POLLOUT, 0};
  return poll(&p, 1, ms);
}

int os_input_pending(int fd) {
  pollfd p = {fd, POLLIN | POLLPRI, 0};
  return poll(&p, 1, 0) > 0 ? 1 : 0;
}

bool os_have_cork() { return true; }

void os_set_cork(int fd, bool on) { set_int_option(fd, IPPROTO_TCP, TCP_CORK, on ? 1 : 0); }

int os_share_port(int fd) { return set_int_option(fd, SOL_SOCKET, SO_REUSEPORT, 1); }

bool os_have_sendfile() { return true; }

long os_send_file(int sock, int file, long length, int* error) {
  off_t offset = 0;
  *error = 0;
  while (offset < length) {
    // sendfile advances `offset` itself and leaves the file's own position alone: with length 100
    // and a first send of 60, the next round asks for 40 from offset 60.
    ssize_t r = sendfile(sock, file, &offset, (size_t)(length - offset));
    if (r > 0) continue;
    if (r == 0) break;  // the file is shorter than announced
    if (errno == EINTR) continue;
    *error = errno;
    // After a partial send the count is returned with `*error` set, so a full socket buffer
    // (EAGAIN) on a non-blocking socket also ends here.
    return offset > 0 ? (long)offset : -1;
  }
  return (long)offset;
}

long os_send_file_at(int sock, int file, long* offset, long count, int* error) {
  off_t at = (off_t)*offset;
  *error = 0;
  ssize_t r;
  do {
    r = sendfile(sock, file, &at, (size_t)count);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    *error = errno;
    return -1;
  }
  *offset = (long)at;
  return (long)r;
}

bool os_have_poller() { return true; }

int os_wake_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC | O_NONBLOCK); }

int os_poller_create() { return epoll_create(kPollerSizeHint); }

namespace {

// A connection is reported edge-triggered, with its errors and hang-ups.
constexpr uint32_t kConnectionEvents = EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLHUP | EPOLLRDHUP | EPOLLET;

int poller_ctl(int poller, int op, int fd, uint64_t mark, uint32_t events) {
  epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = events;
  ev.data.u64 = mark;
  return epoll_ctl(poller, op, fd, &ev);
}

}  // namespace

int os_poller_add(int poller, int fd, uint64_t mark, bool connection) {
  return poller_ctl(poller, EPOLL_CTL_ADD, fd, mark, connection ? kConnectionEvents : (uint32_t)EPOLLIN);
}

int os_poller_watch(int poller, int fd, uint64_t mark, bool add, bool for_write) {
  // EPOLL_CTL_MOD replaces the whole event mask, so the connection events are repeated, and a call
  // without `for_write` drops EPOLLOUT.
  return poller_ctl(poller, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, mark,
                    kConnectionEvents | (for_write ? (uint32_t)EPOLLOUT : 0u));
}

// Kernels before 2.6.9 want an event even for a removal; poller_ctl passes one.
int os_poller_remove(int poller, int fd) { return poller_ctl(poller, EPOLL_CTL_DEL, fd, 0, 0); }

int os_poller_wait(int poller, os_ready_t* ready, int room, int ms) {
  epoll_event events[kPollerBatch];
  int n = epoll_wait(poller, events, room < kPollerBatch ? room : kPollerBatch, ms);
  // On failure n is -1, so the loop is skipped and errno reaches the caller.
  for (int i = 0; i < n; i++) {
    ready[i].mark = events[i].data.u64;
    ready[i].hangup = (events[i].events & (EPOLLRDHUP | EPOLLHUP)) != 0;
    // An entry ready only for output has both flags false; its mark still identifies it.
    ready[i].readable = (events[i].events & (EPOLLIN | EPOLLPRI | EPOLLERR)) != 0;
  }
  return n;
}

const char* os_kernel_version_file() { return "/proc/version"; }

}  // namespace halverin
