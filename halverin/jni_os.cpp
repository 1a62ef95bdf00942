// Unit jni_os of libhalverin: random-access files, the user switch of the
// running server, and class redefinition. Each area keeps its own includes and
// helpers in its section below.
#include "halverin_os.h"

// ===== random-access files ================================================

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "com_quendo_jni_JniRandomAccessFile.h"
#include "file_io.h"

extern "C" {

// A random-access transfer is a seek on the descriptor's one file position
// followed by a stream transfer; two threads sharing a descriptor must take
// turns, as with any positioned I/O built on lseek.

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniRandomAccessFile_nativeOpen(JNIEnv* env, jobject, jbyteArray name,
                                                                          jint length) {
  halverin::PathArg p;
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

// ===== end of random-access files =========================================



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
  if (stat(path, &st) != 0) return JNI_FALSE;
  if (user == nullptr) return JNI_TRUE;
  halverin::ScopedUtfChars chars(env, user);
  if (!chars) return JNI_FALSE;
  uid_t uid;
  gid_t gid;
  // A name longer than a user name can be is nobody's.
  if (chars.size() > 255 || !halverin::find_user(chars.c_str(), &uid, &gid)) {
    halverin_printf_exception(env, "java/lang/IllegalArgumentException", "setuid '%s' is an unknown <user-name>.",
                              chars.c_str());
    return JNI_FALSE;
  }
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
  return jvmti_can_reload_native(env, obj);
}

JNIEXPORT jint JNICALL Java_com_quendo_loader_ClassEntry_reloadNative(JNIEnv* env, jobject obj, jclass cl,
                                                                      jbyteArray buf, jint offset, jint length) {
  return jvmti_reload_native(env, obj, cl, buf, offset, length);
}


// ===== end of class redefinition ==========================================
