// SPDX-License-Identifier: Apache-2.0
// Build-wide switches. What differs between Linux and the portable
// (macOS-style) build lives in the platform files behind os.h; the one switch
// left here is whether the Linux /proc statistics are compiled in.
#pragma once

#include <sys/socket.h>

#if defined(__linux__) && !defined(HALVERIN_PORTABLE)
#define HAVE_PROC 1
#endif

// glibc can hand memory freed inside its heap back to the kernel on request.
#if defined(__GLIBC__) && !defined(HALVERIN_PORTABLE)
#define HAVE_MALLOC_TRIM 1
#endif

// Linux makes a pipe close-on-exec as it creates it (pipe2), with no moment
// for another thread's fork to inherit it, and marks every descriptor from
// one on close-on-exec in one call (close_range, kernel 5.11 and later).
#if defined(__linux__) && !defined(HALVERIN_PORTABLE)
#define HAVE_PIPE2 1
#define HAVE_CLOSE_RANGE 1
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
