// SPDX-License-Identifier: Apache-2.0
// User and group look-ups, shared by the launcher and the user-switch and
// ownership natives.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace halverin {

// Room for a user or group name with its terminator; a longer name is nobody's.
constexpr size_t kUserNameRoom = 256;

// Look-ups through the reentrant calls with a scratch buffer that grows as the
// entry needs, so a look-up on one Java thread never races another thread's
// on the static result of getpwnam/getgrnam. False when no such entry exists
// (or the database fails).
bool find_user(const char* name, uid_t* uid, gid_t* gid);
bool find_group(const char* name, gid_t* gid);

// The word after "Linux version " in the file at `path`, cut to `size - 1`
// bytes; "2.4.0-unknown" when the file cannot be read or holds no such word.
void read_kernel_word(const char* path, char* word, size_t size);

}  // namespace halverin
