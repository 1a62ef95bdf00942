// SPDX-License-Identifier: Apache-2.0
// What differs between Linux and the other systems the libraries build for.
// Each system has one implementation file (os_linux.cpp, os_macos.cpp) and the
// build compiles the one that fits, so no entry point carries a conditional.
// The portable variant builds os_macos.cpp on Linux, which keeps that file to
// plain POSIX.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace halverin {

// ---- readiness waits of one descriptor

// Waits at most `ms` milliseconds for input or for the peer's shutdown of its
// sending side: 1 ready, 0 timed out, -1 failed. Where the system reports the
// shutdown, it gives -1 with errno ECONNRESET even when unread data remains.
int os_wait_readable(int fd, int ms);
// Waits at most `ms` milliseconds until `fd` takes more output: 1, 0 or -1.
int os_wait_writable(int fd, int ms);
// 1 when input can be read from `fd` without waiting, else 0.
int os_input_pending(int fd);

// ---- TCP corking: partial segments are held back until the cork comes off

bool os_have_cork();
void os_set_cork(int fd, bool on);

// ---- listeners

// Lets other sockets that ask the same bind the address of `fd` too, with new
// connections spread over all of them where the system balances them (Linux
// does; other systems may hand them all to one): 0, or -1 with errno set.
int os_share_port(int fd);

// ---- whole files handed to the kernel

bool os_have_sendfile();
// Sends the first `length` bytes of `file` on `sock`, continuing short sends:
// the bytes sent, or -1 when the first send failed. `error` gets the errno of
// the send that stopped early, or 0.
long os_send_file(int sock, int file, long length, int* error);
// One transfer of at most `count` bytes of `file` from `*offset` on `sock`,
// which the caller has made non-blocking, continuing only after EINTR: the
// bytes sent (`*offset` moves on by them; 0 at the file's end), or -1 with
// `error` set (EAGAIN when the socket is full).
long os_send_file_at(int sock, int file, long* offset, long count, int* error);

// ---- readiness of many descriptors at once (the select manager)

struct os_ready_t {
  uint64_t mark;  // what the descriptor was registered with
  bool readable;  // input, an urgent byte or an error is waiting
  bool hangup;    // the peer shut down its side or the connection hung up
};

bool os_have_poller();
// A non-blocking close-on-exec pipe to wake a poller's waiter: 0, or -1.
int os_wake_pipe(int fds[2]);
// A new poller descriptor, or -1 (errno set).
int os_poller_create();
// Registers `fd` under `mark`: a connection is reported once per change of its
// state (edge-triggered) with hang-ups; a wake-up descriptor is reported for as
// long as it is readable. 0, or -1 with errno set.
int os_poller_add(int poller, int fd, uint64_t mark, bool connection);
int os_poller_remove(int poller, int fd);
// Registers a connection (`add`) or changes its registration so that it is
// reported once it can be read (as os_poller_add registers it) or, with
// `for_write`, also once it takes more output. 0, or -1 with errno set.
int os_poller_watch(int poller, int fd, uint64_t mark, bool add, bool for_write);
// Up to `room` ready descriptors within `ms` milliseconds: their count, 0 on
// timeout, -1 on failure.
int os_poller_wait(int poller, os_ready_t* ready, int room, int ms);

// ---- the running kernel

// The file that names the running kernel after "Linux version ", or null
// where the system has none.
const char* os_kernel_version_file();

}  // namespace halverin
