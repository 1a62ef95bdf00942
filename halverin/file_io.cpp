// SPDX-License-Identifier: Apache-2.0
// File I/O helpers of the file natives: the path argument, opening an
// existing file, the errors of a failed open, and the chunked transfers
// between a Java byte[] and a descriptor.
#include "file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "halverin_os.h"
#include "path_string.h"

namespace halverin {

bool PathArg::take(JNIEnv* env, jbyteArray name, jint length) {
  if (name == nullptr || length < 1 || length >= kPathBufferSize) return false;
  halverin_get_byte_array_region(env, name, 0, length, path);
  // A length beyond the array leaves the JVM's exception pending and the
  // buffer unfilled: it must never reach the system as a path.
  if (env->ExceptionCheck()) return false;
  path[length] = 0;
  return true;
}

bool PathArg::take_whole(JNIEnv* env, jbyteArray name) {
  return name != nullptr && take(env, name, env->GetArrayLength(name));
}

int open_existing_file(const char* path, int flags, struct stat* st) {
  if (stat(path, st) != 0 || S_ISDIR(st->st_mode)) return -1;
  return open(path, flags, 0664);
}

ssize_t read_retry(int fd, void* buf, size_t len) {
  ssize_t n;
  do n = read(fd, buf, len);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t write_retry(int fd, const void* buf, size_t len) {
  ssize_t n;
  do n = write(fd, buf, len);
  while (n < 0 && errno == EINTR);
  return n;
}

jint file_read_chunked(JNIEnv* env, int fd, jbyteArray buf, jint offset, jint length) {
  char data[kTransferSize];
  jint total = 0;
  while (length > 0) {
    jint piece = length < kTransferSize ? length : kTransferSize;
    ssize_t n = read_retry(fd, data, (size_t)piece);
    if (n <= 0) return total != 0 ? total : -1;
    halverin_set_byte_array_region(env, buf, offset, (jint)n, data);
    if (env->ExceptionCheck()) return -1;
    total += (jint)n;
    // A short read means the source has nothing more right now (a pipe, a
    // terminal, the end of a file); asking again could block.
    if (n < piece) break;
    length -= (jint)n;
    offset += (jint)n;
  }
  return total;
}

jint file_write_chunked(JNIEnv* env, int fd, jbyteArray buf, jint offset, jint length) {
  char data[kTransferSize];
  while (length > 0) {
    jint piece = length < kTransferSize ? length : kTransferSize;
    halverin_get_byte_array_region(env, buf, offset, piece, data);
    if (env->ExceptionCheck()) return -1;
    ssize_t n = write_retry(fd, data, (size_t)piece);
    if (n <= 0) return -1;
    length -= (jint)n;
    offset += (jint)n;
  }
  return 1;
}

void throw_file_error(JNIEnv* env, const char* raw_path, int err) {
  char safe[kPathBufferSize];
  const char* path = message_path(raw_path, safe);
  const char* io = "java/io/IOException";
  switch (err) {
    case ENOENT:
      halverin_printf_exception(env, "java/io/FileNotFoundException", "'%s' unable to open", path);
      break;
    case EACCES:
      halverin_printf_exception(env, io, "'%s' permission denied", path);
      break;
    case ENOTDIR:
      halverin_printf_exception(env, io, "'%s' parent directory does not exist", path);
      break;
    case EISDIR:
      halverin_printf_exception(env, io, "'%s' is a directory", path);
      break;
    case ENFILE:
    case EMFILE:
      halverin_throw_exception(env, io, "too many files open");
      break;
    default:
      halverin_printf_exception(env, io, "'%s' unknown error (errno=%d).", path, err);
      break;
  }
}

}  // namespace halverin
