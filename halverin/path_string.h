// SPDX-License-Identifier: Apache-2.0
// Paths from the file system as Java strings, and paths quoted in exception
// messages.
#pragma once

#include <jni.h>

namespace halverin {

// A path is 1 to 8191 bytes, copied into a buffer of this size and terminated.
constexpr int kPathBufferSize = 8192;

// The Java string of the NUL-terminated path `s`: the string that
// new String(bytes, UTF_8) makes of the same bytes.
jstring new_path_string(JNIEnv* env, const char* s);

// `path` as modified UTF-8 for a message: `path` itself when it is valid,
// otherwise a copy in `out` with every byte that starts no character
// replaced by '?'.
const char* message_path(const char* path, char (&out)[kPathBufferSize]);

}  // namespace halverin
