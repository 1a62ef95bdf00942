// Unit jni_os of libhalverin: random-access files, the user switch of the
// running server, and class redefinition. Each area keeps its own includes and
// helpers in its section below.
#include "halverin_os.h"

// ===== random-access files ================================================

// ===== end of random-access files =========================================



// ===== user switch ========================================================
#include <sys/stat.h>
#include <unistd.h>

#include "com_quendo_bootjni_JniProcess.h"
#include "jni_util.h"
#include "process.h"

namespace {

// A path crosses as raw bytes: 1 to 8191 of them, refused silently otherwise
// or when the region copy failed (its exception is then pending).
bool ownership_path(JNIEnv* env, jbyteArray name, jint length, char (&path)[8192]) {
  if (name == nullptr || length < 1 || length >= (jint)sizeof(path)) return false;
  halverin_get_byte_array_region(env, name, 0, length, path);
  if (env->ExceptionCheck()) return false;
  path[length] = 0;
  return true;
}

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_quendo_bootjni_JniProcess_nativeChown(JNIEnv* env, jclass, jbyteArray name,
                                                                         jint length, jstring user, jstring) {
  char path[8192];
  if (!ownership_path(env, name, length, path)) return JNI_FALSE;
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

// ===== end of class redefinition ==========================================
