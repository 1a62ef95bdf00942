// SPDX-License-Identifier: Apache-2.0
// Users and ownership: the user and group look-ups shared with the
// launcher, the user switch of the running server, and giving files to a user.
#include "users.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "com_quendo_bootjni_JniProcess.h"
#include "com_quendo_jni_JniFilePathImpl.h"
#include "com_quendo_server_util_JniQuendoSystemImpl.h"
#include "com_quendo_util_QuendoUtil.h"
#include "file_io.h"
#include "halverin_os.h"
#include "jni_util.h"
#include "os.h"

namespace halverin {

namespace {

// Runs a reentrant database call with a growing scratch buffer.
template <typename Call>
bool db_lookup(Call call) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? (size_t)hint : 16384;
  for (int attempt = 0; attempt < 8; attempt++, size *= 2) {
    char* buf = static_cast<char*>(malloc(size));
    if (buf == nullptr) return false;
    int rc = call(buf, size);
    free(buf);
    if (rc != ERANGE) return rc == 0;
  }
  return false;
}

// One entry of a database by name: `call` is getpwnam_r or getgrnam_r, and
// `take` reads what the caller needs from the entry found.
template <typename Entry, typename Call, typename Take>
bool find_entry(const char* name, Call call, Take take) {
  return db_lookup([&](char* buf, size_t size) {
    Entry entry;
    Entry* found = nullptr;
    int rc = call(name, &entry, buf, size, &found);
    if (rc != 0) return rc;
    if (found == nullptr) return ENOENT;
    take(entry);
    return 0;
  });
}

}  // namespace

bool find_user(const char* name, uid_t* uid, gid_t* gid) {
  return find_entry<passwd>(name, getpwnam_r, [&](const passwd& pw) {
    *uid = pw.pw_uid;
    *gid = pw.pw_gid;
  });
}

bool find_group(const char* name, gid_t* gid) {
  return find_entry<group>(name, getgrnam_r, [&](const group& gr) { *gid = gr.gr_gid; });
}

void read_kernel_word(const char* path, char* word, size_t size) {
  const char unknown[] = "2.4.0-unknown";
  snprintf(word, size, "%s", unknown);
  if (size < 2) return;
  FILE* f = fopen(path, "r");
  if (f == nullptr) return;
  // The width bounds the copy to the caller's buffer.
  char fmt[48];
  snprintf(fmt, sizeof(fmt), "Linux version %%%zus", size - 1);
  if (fscanf(f, fmt, word) != 1) snprintf(word, size, "%s", unknown);
  fclose(f);
}

}  // namespace halverin

extern "C" {

JNIEXPORT jint JNICALL Java_com_quendo_util_QuendoUtil_setUserNative(JNIEnv* env, jclass, jstring juser,
                                                                    jstring jgroup) {
  // A name that does not fit is refused: a cut name could be somebody else's.
  char user[halverin::kUserNameRoom];
  char group[halverin::kUserNameRoom];
  bool has_group = jgroup != nullptr && halverin::copy_utf_refuse(env, jgroup, group);
  if (juser == nullptr || !halverin::copy_utf_refuse(env, juser, user)) return -1;
  uid_t uid;
  gid_t primary;
  if (!halverin::find_user(user, &uid, &primary)) return -1;
  gid_t gid;
  if (has_group && halverin::find_group(group, &gid) && gid > 0) {
    int ignored = setgid(gid);
    (void)ignored;
  }
  if (uid == getuid()) return (jint)uid;
  // Where the kernel's version is at hand the running server never changes
  // its user: the refusal names the kernel.
  if (const char* version_file = halverin::os_kernel_version_file()) {
    char word[1024];
    halverin::read_kernel_word(version_file, word, sizeof(word));
    halverin_printf_exception(env, "java/io/IOException",
                              "Linux %s does not properly implement setuid for threaded processes, so the "
                              "<user-name> is not properly available.  Consider using iptables or some other port "
                              "mapping function to avoid the need for root.",
                              word);
    return -1;
  }
  if (uid > 0) {
    int ignored = setuid(uid);
    (void)ignored;
  }
  return (jint)getuid();
}



JNIEXPORT void JNICALL Java_com_quendo_server_util_JniQuendoSystemImpl_nativeInitBackground(JNIEnv*, jobject) {}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeChangeOwner(JNIEnv* env, jobject, jbyteArray name,
                                                                                 jint length, jstring owner) {
  halverin::PathArg p;
  char user[halverin::kUserNameRoom];
  if (owner == nullptr || !p.take(env, name, length)) return JNI_FALSE;
  // A name whose characters cannot be had leaves the JVM's error pending.
  if (!halverin::copy_utf_refuse(env, owner, user)) return JNI_FALSE;
  uid_t uid;
  gid_t gid;
  if (!halverin::find_user(user, &uid, &gid)) return JNI_FALSE;
  return chown(p.path, uid, (gid_t)-1) == 0;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_bootjni_JniProcess_nativeChown(JNIEnv* env, jclass, jbyteArray name,
                                                                         jint length, jstring juser, jstring) {
  halverin::PathArg arg;
  if (!arg.take(env, name, length)) return JNI_FALSE;
  const char* path = arg.path;
  struct stat st;
  if (stat(path, &st) != 0) return JNI_FALSE;
  if (juser == nullptr) return JNI_TRUE;
  halverin::ScopedUtfChars chars(env, juser);
  if (!chars) return JNI_FALSE;
  uid_t uid;
  gid_t gid;
  // A name longer than a user name can be is nobody's; the refusal quotes it whole.
  if (chars.size() >= halverin::kUserNameRoom || !halverin::find_user(chars.c_str(), &uid, &gid)) {
    halverin_printf_exception(env, "java/lang/IllegalArgumentException", "setuid '%s' is an unknown <user-name>.",
                              chars.c_str());
    return JNI_FALSE;
  }
  if (uid == 0 && gid == 0) return JNI_TRUE;
  return chown(path, uid, gid) == 0 ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
