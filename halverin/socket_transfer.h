// SPDX-License-Identifier: Apache-2.0
// What the connection natives take from the transfer natives.
#pragma once

#include <jni.h>

#include "halverin_os.h"

namespace halverin {

// The preamble of a transfer on [offset, offset + length) of a Java array:
// the record, when the handle is given, holds a socket, and the array and
// region are there; null otherwise.
connection_t* region_conn(JNIEnv* env, jlong conn_fd, jbyteArray buf, jint offset, jint length);

// writeNative: [offset, offset + length) of a Java array written through the
// connection's operations; the count, or the first negative result code.
jint write_native(JNIEnv* env, jlong conn_fd, jbyteArray buf, jint offset, jint length);
// writeNow on a plain socket, with `flags` added to every send: chunk by chunk
// until the socket takes less than offered; the count, or a code when nothing
// moved (a failure after bytes moved is left for the next call).
jint send_now(JNIEnv* env, connection_t* conn, jbyteArray buf, jint offset, jint length, int flags);

}  // namespace halverin
