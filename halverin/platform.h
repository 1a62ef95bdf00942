// Feature switches for what differs between Linux and the portable (macOS-style) build.
// Code tests these macros instead of naming platforms.
#pragma once

#include <sys/socket.h>

#if defined(__linux__) && !defined(HALVERIN_PORTABLE)
#define HAVE_EPOLL 1
#define HAVE_SENDFILE 1
#define HAVE_TCP_CORK 1
#define HAVE_POLLRDHUP 1
#define HAVE_PROC 1
#endif

// A write to a peer that has gone must fail with EPIPE instead of killing the
// process with SIGPIPE: the library installs no signal handlers, so it asks the
// kernel per send where it can, and per socket (SO_NOSIGPIPE) where it cannot.
#if defined(MSG_NOSIGNAL)
#define HALVERIN_SEND_FLAGS MSG_NOSIGNAL
#else
#define HALVERIN_SEND_FLAGS 0
#endif

#define HALVERIN_API __attribute__((visibility("default")))
