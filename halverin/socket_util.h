// Small socket helpers shared by the plain operations and the socket layer.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace halverin {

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

inline void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace halverin
