// SPDX-License-Identifier: Apache-2.0
// Random-access files by descriptor. A random-access transfer is a seek on
// the descriptor's one file position followed by a stream transfer; two
// threads sharing a descriptor must take turns, as with any positioned I/O
// built on lseek.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "com_quendo_jni_JniRandomAccessFile.h"
#include "file_io.h"

using halverin::PathArg;

extern "C" {

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniRandomAccessFile_nativeOpen(JNIEnv* env, jobject, jbyteArray name,
                                                                          jint length) {
  PathArg p;
  struct stat st;
  if (!p.take(env, name, length)) return -1;
  // O_CREAT only matters if the file vanishes between the status check and the open.
  return halverin::open_existing_file(p.path, O_RDWR | O_CREAT, &st);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniRandomAccessFile_nativeRead(JNIEnv* env, jobject, jint fd, jlong pos,
                                                                          jbyteArray buf, jint offset, jint length) {
  if (fd < 0 || buf == nullptr || lseek(fd, (off_t)pos, SEEK_SET) < 0) return -1;
  return halverin::file_read_chunked(env, fd, buf, offset, length);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniRandomAccessFile_nativeWrite(JNIEnv* env, jobject, jint fd, jlong pos,
                                                                           jbyteArray buf, jint offset, jint length) {
  if (fd < 0 || buf == nullptr || lseek(fd, (off_t)pos, SEEK_SET) < 0) return -1;
  return halverin::file_write_chunked(env, fd, buf, offset, length);
}

JNIEXPORT jlong JNICALL Java_com_quendo_jni_JniRandomAccessFile_nativeGetLength(JNIEnv*, jobject, jint fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return -1;
  return (jlong)st.st_size;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniRandomAccessFile_nativeClose(JNIEnv*, jobject, jint fd) {
  if (fd >= 0) close(fd);
  return 0;
}

}  // extern "C"
