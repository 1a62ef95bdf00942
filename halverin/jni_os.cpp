// Unit jni_os of libhalverin: file streams, the user switch of the
// running server, and class redefinition. Each area keeps its own includes and
// helpers in its section below.
#include "halverin_os.h"

// ===== file streams =======================================================

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include "com_quendo_jni_JniFileStream.h"
#include "file_io.h"

extern "C" {

// Opens an existing file for reading. A missing file or a directory gives -1 with no exception
// raised here, because open_existing_file checks with stat first; a plain read-only open would
// accept a directory.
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
  // Append mode keeps the old content and makes the kernel place each write at the end; otherwise
  // an existing file is emptied by the open itself.
  int flags = O_WRONLY | O_CREAT | (is_append ? O_APPEND : O_TRUNC);
  // The process umask narrows 0664: with 022 a new file gets 0644. An existing file keeps its
  // mode.
  int fd = open(p.path, flags, 0664);
  // errno must be read before another call can change it. The caller gets -1 with the Java
  // exception pending.
  if (fd < 0) halverin::throw_file_error(env, p.path, errno);
  return fd;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFileStream_nativeRead(JNIEnv* env, jobject, jint fd, jbyteArray buf,
                                                                    jint offset, jint length) {
  if (buf == nullptr || fd < 0) return -1;
  // The result is the byte count, 0 for a zero length, or -1 when the first read meets end of file
  // or an error. After some bytes have arrived, a later failed read still returns their count.
  return halverin::file_read_chunked(env, fd, buf, offset, length);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFileStream_nativeWrite(JNIEnv* env, jobject, jint fd, jbyteArray buf,
                                                                     jint offset, jint length) {
  if (buf == nullptr || fd < 0) return -1;
  // Success is 1, not a byte count. On -1, earlier pieces may already be in the file.
  return halverin::file_write_chunked(env, fd, buf, offset, length);
}

JNIEXPORT jlong JNICALL Java_com_quendo_jni_JniFileStream_nativeSkip(JNIEnv*, jobject, jint fd, jlong offset) {
  if (fd < 0) return 0;
  return (jlong)lseek(fd, (off_t)offset, SEEK_CUR);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFileStream_nativeSeekStart(JNIEnv*, jobject, jint fd, jlong offset) {
  if (fd < 0) return -1;
  return (jint)lseek(fd, (off_t)offset, SEEK_SET);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFileStream_nativeSeekEnd(JNIEnv*, jobject, jint fd, jlong offset) {
  if (fd < 0) return -1;
  // The offset is added to the file size, so -10 on a 100-byte file moves to position 90.
  return (jint)lseek(fd, (off_t)offset, SEEK_END);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFileStream_nativeAvailable(JNIEnv*, jobject, jint fd) {
  if (fd < 0) return 0;
#if defined(HAVE_POLLRDHUP)
  struct pollfd pfd = {fd, POLLIN | POLLPRI, 0};
  // The zero timeout makes this a check that never waits. The answer is a flag, not a number of
  // bytes, and end of file or a hang-up also counts as 1.
  return poll(&pfd, 1, 0) > 0 ? 1 : 0;
#else
  // A select set has no room for a descriptor at or past FD_SETSIZE; such a
  // descriptor is reported as not known to be readable.
  if (fd >= FD_SETSIZE) return 0;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  struct timeval tv = {0, 0};
  // select takes the highest descriptor plus one, so descriptor 5 needs 6; the zeroed timeval
  // makes it return at once.
  return select(fd + 1, &set, nullptr, nullptr, &tv) > 0 ? 1 : 0;
#endif
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFileStream_nativeFlushToDisk(JNIEnv*, jobject, jint fd) {
  if (fd < 0) return -1;
  return fsync(fd);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFileStream_nativeClose(JNIEnv*, jobject, jint fd) {
  if (fd < 0) return -1;
  return close(fd);
}

}  // extern "C"

// ===== end of file streams ================================================



// ===== user switch ========================================================
#include <sys/stat.h>
#include <unistd.h>

#include "com_quendo_bootjni_JniProcess.h"
#include "file_io.h"
#include "jni_util.h"
#include "process.h"

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_quendo_bootjni_JniProcess_nativeChown(JNIEnv* env, jclass, jbyteArray name,
                                                                         jint length, jstring user, jstring) {
  halverin::PathArg arg;
  if (!arg.take(env, name, length)) return JNI_FALSE;
  const char* path = arg.path;
  struct stat st;
  // The path must exist even when no user is given; stat follows symbolic links, as chown below
  // does.
  if (stat(path, &st) != 0) return JNI_FALSE;
  if (user == nullptr) return JNI_TRUE;
  halverin::ScopedUtfChars chars(env, user);
  if (!chars) return JNI_FALSE;
  uid_t uid;
  gid_t gid;
  // A name longer than a user name can be is nobody's.
  if (chars.size() > 255 || !halverin::find_user(chars.c_str(), &uid, &gid)) {
    // Only an unknown or overlong name raises an exception; the other refusals in this method
    // return false without throwing one of their own.
    halverin_printf_exception(env, "java/lang/IllegalArgumentException", "setuid '%s' is an unknown <user-name>.",
                              chars.c_str());
    return JNI_FALSE;
  }
  // When both ids are 0 the method reports success and leaves the file's ownership as it is.
  if (uid == 0 && gid == 0) return JNI_TRUE;
  return chown(path, uid, gid) == 0 ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"

// ===== end of user switch =================================================



// ===== class redefinition =================================================

// The class loader's hot reload; the JVMTI work lives in jni_jvmti.
#include "com_quendo_loader_ClassEntry.h"
#include "jni_jvmti.h"

JNIEXPORT jboolean JNICALL Java_com_quendo_loader_ClassEntry_canReloadNative(JNIEnv* env, jobject obj) {
  // The probe claims the redefine capability in a short-lived environment and gives it back, so
  // asking leaves nothing held.
  return jvmti_can_reload_native(env, obj);
}

JNIEXPORT jint JNICALL Java_com_quendo_loader_ClassEntry_reloadNative(JNIEnv* env, jobject obj, jclass cl,
                                                                      jbyteArray buf, jint offset, jint length) {
  // The result is a JVMTI error code, where 0 is JVMTI_ERROR_NONE; a range outside the array is
  // refused with JVMTI_ERROR_ILLEGAL_ARGUMENT.
  return jvmti_reload_native(env, obj, cl, buf, offset, length);
}


// ===== end of class redefinition ==========================================
