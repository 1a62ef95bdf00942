// SPDX-License-Identifier: Apache-2.0
// Small socket helpers shared by the plain operations, the socket layer and
// the TLS operations.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "halverin_os.h"

namespace halverin {

// Handles: a record's address as Java keeps it.
inline connection_t* as_conn(jlong h) { return reinterpret_cast<connection_t*>(h); }
inline server_socket_t* as_ss(jlong h) { return reinterpret_cast<server_socket_t*>(h); }
inline sockaddr* as_sa(void* p) { return reinterpret_cast<sockaddr*>(p); }

// Kernel timeouts are milliseconds given as seconds plus microseconds.
inline timeval to_timeval(int ms) {
  timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

inline int set_int_option(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof(value));
}

inline int set_recv_timeout(int fd, int ms) {
  timeval tv = to_timeval(ms);
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Switches O_NONBLOCK; false when the descriptor's flags cannot be had or set.
inline bool set_nonblocking(int fd, bool on = true) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

// The result code of a transfer that failed with `error`.
inline int errno_result(int error) {
  switch (error) {
    case EAGAIN:
      return CONN_TIMEOUT;
    case EINTR:
      return CONN_INTERRUPT;
    case EPIPE:
    case ECONNRESET:
      return CONN_RESET;
    default:
      return CONN_FAIL;
  }
}

}  // namespace halverin
