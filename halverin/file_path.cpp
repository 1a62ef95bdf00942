// SPDX-License-Identifier: Apache-2.0
// Path operations and file status: modification time, length, access,
// status records, links, canonical paths, permissions and truncation.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "com_quendo_jni_JniFilePathImpl.h"
#include "file_io.h"
#include "halverin_os.h"
#include "jni_util.h"
#include "path_string.h"

using halverin::PathArg;

namespace {

// The method FileStatus.init, looked up once it is first needed. A method id
// stays valid while its class is loaded; threads racing on the first lookup
// store the same value.
std::atomic<jmethodID> file_status_init{nullptr};

// The status of the file the path argument names; false when the path is
// refused or stat fails.
bool stat_path(JNIEnv* env, jbyteArray name, jint length, struct stat* st) {
  // Refusal and a failed stat look the same here, a false result. The order matters: take() fills
  // the buffer only when it succeeds, so stat() must not run before it has.
  PathArg p;
  return p.take(env, name, length) && stat(p.path, st) == 0;
}

}  // namespace

extern "C" {

// A constant: Java gets the 1 only if the library is loaded and this native is bound, since the
// call otherwise throws UnsatisfiedLinkError.
JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeIsEnabled(JNIEnv*, jobject) { return 1; }

// Whole seconds since the epoch, taken through symbolic links. The result is -1 for a refused path
// and for a failed stat alike.
JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeGetLastModified(JNIEnv* env, jobject, jbyteArray name,
                                                                                 jint length) {
  struct stat st;
  return stat_path(env, name, length, &st) ? (jint)st.st_mtime : -1;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeGetLength(JNIEnv* env, jobject, jbyteArray name,
                                                                           jint length) {
  struct stat st;
  return stat_path(env, name, length, &st) ? (jint)st.st_size : -1;
}

// access() tests the real user and group ids of the process, not the effective ones, and it
// follows symbolic links.
JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeCanRead(JNIEnv* env, jclass, jbyteArray name) {
  PathArg p;
  return p.take_whole(env, name) && access(p.path, R_OK) == 0;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeIsDirectory(JNIEnv* env, jobject,
                                                                                 jbyteArray name) {
  PathArg p;
  struct stat st;
  // The mode is looked at only after stat() has filled the record. A symbolic link to a directory
  // counts as a directory.
  return p.take_whole(env, name) && stat(p.path, &st) == 0 && S_ISDIR(st.st_mode);
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeStat(JNIEnv* env, jclass, jobject status,
                                                                          jbyteArray name, jboolean do_lstat) {
  PathArg p;
  struct stat st;
  if (status == nullptr || !p.take_whole(env, name)) return JNI_FALSE;
  // lstat() describes a link itself, stat() what it points to, so the S_ISLNK flag below can be
  // true only with `do_lstat`.
  if ((do_lstat ? lstat(p.path, &st) : stat(p.path, &st)) != 0) return JNI_FALSE;
  halverin::ScopedLocalRef<jclass> cls(env, env->FindClass("com/quendo/vfs/FileStatus"));
  if (!cls) return JNI_FALSE;
  jmethodID init = file_status_init.load(std::memory_order_acquire);
  if (init == nullptr) {
    // A failed lookup is not stored: it leaves NoSuchMethodError pending and the next call tries
    // again.
    init = env->GetMethodID(cls.get(), "init", "(JJIIIIJJJJJJJZZZZZZZ)V");
    if (init == nullptr) return JNI_FALSE;
    file_status_init.store(init, std::memory_order_release);
  }
  mode_t m = st.st_mode;
  // The arguments pass through C varargs, where nothing converts them to the Java types. The casts
  // must therefore follow the signature one by one: two J, four I, seven J, then seven Z, twenty
  // in all. Changing a field means changing the signature, this list and FileStatus.init together.
  env->CallVoidMethod(status, init, (jlong)st.st_dev, (jlong)st.st_ino, (jint)st.st_mode, (jint)st.st_nlink,
                      (jint)st.st_uid, (jint)st.st_gid, (jlong)st.st_rdev, (jlong)st.st_size, (jlong)st.st_blksize,
                      (jlong)st.st_blocks, (jlong)st.st_atime, (jlong)st.st_mtime, (jlong)st.st_ctime,
                      (jboolean)S_ISREG(m), (jboolean)S_ISDIR(m), (jboolean)S_ISCHR(m), (jboolean)S_ISBLK(m),
                      (jboolean)S_ISFIFO(m), (jboolean)S_ISLNK(m), (jboolean)S_ISSOCK(m));
  return JNI_TRUE;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeLink(JNIEnv* env, jclass, jbyteArray name,
                                                                          jbyteArray target, jboolean hard_link) {
  PathArg link_name;
  PathArg link_target;
  if (target == nullptr || !link_name.take_whole(env, name) || !link_target.take_whole(env, target)) return JNI_FALSE;
  // Both system calls take the existing side first and the new name second, so `name` is what gets
  // created. A hard link needs an existing target, while a symbolic link stores the target bytes
  // as given, even if nothing is there.
  int r = hard_link ? link(link_target.path, link_name.path) : symlink(link_target.path, link_name.path);
  if (r == 0) return JNI_TRUE;
  halverin_throw_exception(env, "java/io/IOException", strerror(errno));
  return JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeReadLink(JNIEnv* env, jclass, jbyteArray name) {
  PathArg p;
  char content[halverin::kPathBufferSize];
  if (!p.take_whole(env, name)) return nullptr;
  // readlink() adds no NUL and cuts a longer target without an error, so one byte is held back for
  // the terminator. A path that is not a link fails here and gives null with no exception.
  ssize_t n = readlink(p.path, content, sizeof(content) - 1);
  if (n < 0) return nullptr;
  content[n] = 0;
  return halverin::new_path_string(env, content);
}

JNIEXPORT jstring JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeRealPath(JNIEnv* env, jclass, jbyteArray name) {
  PathArg p;
  // realpath() expects a caller's buffer to hold PATH_MAX bytes. It fails, giving null, when a
  // component of the path does not exist.
  char resolved[PATH_MAX];
  if (!p.take_whole(env, name) || realpath(p.path, resolved) == nullptr) return nullptr;
  return halverin::new_path_string(env, resolved);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeChmod(JNIEnv* env, jobject, jbyteArray name,
                                                                       jint length, jint mode) {
  PathArg p;
  // The only -1 is for a refused path. `mode` is taken as plain permission bits, so decimal 420
  // means 0644.
  if (!p.take(env, name, length)) return -1;
  // The outcome is not reported: callers treat permissions as best effort.
  (void)chmod(p.path, (mode_t)mode);
  return 0;
}

JNIEXPORT void JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeTruncate(JNIEnv* env, jobject, jbyteArray name,
                                                                          jint length) {
  PathArg p;
  if (!p.take(env, name, length)) return;
  // truncate() never creates a file, and a missing one has no content to drop, so ENOENT counts as
  // success.
  if (truncate(p.path, 0) == 0 || errno == ENOENT) return;
  halverin::throw_file_error(env, p.path, errno);
}

}  // extern "C"
