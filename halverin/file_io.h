// SPDX-License-Identifier: Apache-2.0
// What the file natives share: the path argument (raw bytes from Java, never
// a Java string), opening an existing file, the errors of a failed open, and
// the chunked transfers between a Java byte[] and a descriptor.
#pragma once

#include <jni.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "path_string.h"

namespace halverin {
// Data moves between a Java array and a file in pieces of at most this size.
constexpr int kTransferSize = 16384;

// The path of one call. take() refuses a null array or a length outside
// 1..8191 silently, and a length beyond the array with the JVM's
// ArrayIndexOutOfBoundsException pending; either way the buffer is unused.
struct PathArg {
  char path[kPathBufferSize];

  bool take(JNIEnv* env, jbyteArray name, jint length);
  // For the calls that pass only the array: its whole length is the path.
  bool take_whole(JNIEnv* env, jbyteArray name);
};

// Opens the existing non-directory file at `path` with `flags` (mode 0664 if
// the flags create). Returns the descriptor or -1; `st` gets the status seen
// before the open.
int open_existing_file(const char* path, int flags, struct stat* st);

// read() and write() retried when a signal interrupts them: a signal arriving
// while the JVM's thread waits in the kernel is not an I/O error.
ssize_t read_retry(int fd, void* buf, size_t len);
ssize_t write_retry(int fd, const void* buf, size_t len);

// One read per full piece, stopping at the first short read: bytes read, or
// -1 when the first read gave nothing. Returns at once, with the JVM's
// exception pending, if the region lies outside `buf`.
jint file_read_chunked(JNIEnv* env, int fd, jbyteArray buf, jint offset, jint length);

// Writes all `length` bytes: 1 on success (also for length <= 0), -1 on a
// failed write or when the region lies outside `buf` (exception pending).
jint file_write_chunked(JNIEnv* env, int fd, jbyteArray buf, jint offset, jint length);

// Raises the exception of a failed open for writing or a failed truncation of
// `raw_path`, by errno.
void throw_file_error(JNIEnv* env, const char* raw_path, int err);

}  // namespace halverin
