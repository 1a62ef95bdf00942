// SPDX-License-Identifier: Apache-2.0
// File streams by descriptor.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "com_quendo_jni_JniFileStream.h"
#include "file_io.h"
#include "os.h"

extern "C" {

// Unlike nativeOpenWrite, a failed open raises no file exception: a missing file or a directory
// just gives -1.
JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFileStream_nativeOpenRead(JNIEnv* env, jobject, jbyteArray name,
                                                                        jint length) {
  halverin::PathArg p;
  struct stat st;
  if (!p.take(env, name, length)) return -1;
  return halverin::open_existing_file(p.path, O_RDONLY, &st);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFileStream_nativeOpenWrite(JNIEnv* env, jobject, jbyteArray name,
                                                                         jint length, jboolean is_append) {
  halverin::PathArg p;
  if (!p.take(env, name, length)) return -1;
  // With O_APPEND the kernel moves each write to the current end of the file; otherwise existing
  // content is dropped already at the open. The process umask is taken off the mode 0664.
  int flags = O_WRONLY | O_CREAT | (is_append ? O_APPEND : O_TRUNC);
  int fd = open(p.path, flags, 0664);
  // errno goes straight from open() to the exception. Java sees that exception, not the -1
  // returned with it.
  if (fd < 0) halverin::throw_file_error(env, p.path, errno);
  return fd;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFileStream_nativeRead(JNIEnv* env, jobject, jint fd, jbyteArray buf,
                                                                    jint offset, jint length) {
  if (buf == nullptr || fd < 0) return -1;
  // A request for 40000 bytes is read as 16384, 16384 and 7232 if no read falls short. End of file
  // gives -1, a length of 0 gives 0.
  return halverin::file_read_chunked(env, fd, buf, offset, length);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFileStream_nativeWrite(JNIEnv* env, jobject, jint fd, jbyteArray buf,
                                                                     jint offset, jint length) {
  if (buf == nullptr || fd < 0) return -1;
  // Success is reported as 1, not as a byte count.
  return halverin::file_write_chunked(env, fd, buf, offset, length);
}

JNIEXPORT jlong JNICALL Java_com_quendo_jni_JniFileStream_nativeSkip(JNIEnv*, jobject, jint fd, jlong offset) {
  if (fd < 0) return 0;
  // The result is the new absolute position, not the distance moved: 10 from position 100 gives
  // 110.
  return (jlong)lseek(fd, (off_t)offset, SEEK_CUR);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFileStream_nativeSeekStart(JNIEnv*, jobject, jint fd, jlong offset) {
  if (fd < 0) return -1;
  return (jint)lseek(fd, (off_t)offset, SEEK_SET);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFileStream_nativeSeekEnd(JNIEnv*, jobject, jint fd, jlong offset) {
  if (fd < 0) return -1;
  // The offset counts from the end, so -10 in a 100-byte file lands on 90.
  return (jint)lseek(fd, (off_t)offset, SEEK_END);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFileStream_nativeAvailable(JNIEnv*, jobject, jint fd) {
  if (fd < 0) return 0;
  return halverin::os_input_pending(fd);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFileStream_nativeFlushToDisk(JNIEnv*, jobject, jint fd) {
  if (fd < 0) return -1;
  return fsync(fd);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFileStream_nativeClose(JNIEnv*, jobject, jint fd) {
  if (fd < 0) return -1;
  // The number is free for reuse once closed, so a second close could hit another file opened
  // since.
  return close(fd);
}

}  // extern "C"
