// Unit jni_vfs of libhalverin: the select manager, file streams, path
// operations and file status, CRC-64 of files and directories, the system log
// bridge, and file ownership. Each area keeps its own includes and helpers in
// its section below.
#include "halverin_os.h"

// ===== select manager =====================================================

// ===== end of select manager ==============================================



// ===== file streams, paths, file status, CRC-64, syslog ===================

// ===== end of file streams, paths, file status, CRC-64, syslog ============



// ===== user switch and ownership ==========================================
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "com_quendo_server_util_JniQuendoSystemImpl.h"
#include "com_quendo_util_QuendoUtil.h"
#include "jni_util.h"
#include "process.h"

namespace {

// A user or group name from Java into `buf`; false when absent, when the
// characters cannot be obtained, or when the name does not fit: a cut name
// could be the name of somebody else.
bool user_switch_name(JNIEnv* env, jstring s, char (&buf)[256]) {
  halverin::ScopedUtfChars chars(env, s);
  if (!chars || chars.size() >= sizeof(buf)) return false;
  memcpy(buf, chars.c_str(), chars.size() + 1);
  return true;
}

}  // namespace

void halverin::read_kernel_word(const char* path, char* word, size_t size) {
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

extern "C" {

JNIEXPORT jint JNICALL Java_com_quendo_util_QuendoUtil_setUserNative(JNIEnv* env, jclass, jstring juser,
                                                                    jstring jgroup) {
  char user[256];
  char group[256];
  bool has_group = jgroup != nullptr && user_switch_name(env, jgroup, group);
  if (juser == nullptr || !user_switch_name(env, juser, user)) return -1;
  uid_t uid;
  gid_t primary;
  if (!halverin::find_user(user, &uid, &primary)) return -1;
  gid_t gid;
  if (has_group && halverin::find_group(group, &gid) && gid > 0) {
    int ignored = setgid(gid);
    (void)ignored;
  }
  if (uid == getuid()) return (jint)uid;
#if defined(HAVE_PROC)
  // Where the kernel's version is at hand the running server never changes
  // its user: the refusal names the kernel.
  char word[1024];
  halverin::read_kernel_word("/proc/version", word, sizeof(word));
  halverin_printf_exception(env, "java/io/IOException",
                            "Linux %s does not properly implement setuid for threaded processes, so the "
                            "<user-name> is not properly available.  Consider using iptables or some other port "
                            "mapping function to avoid the need for root.",
                            word);
  return -1;
#else
  if (uid > 0) {
    int ignored = setuid(uid);
    (void)ignored;
  }
  return (jint)getuid();
#endif
}

JNIEXPORT void JNICALL Java_com_quendo_server_util_JniQuendoSystemImpl_nativeInitBackground(JNIEnv*, jobject) {}

}  // extern "C"

// ===== end of user switch and ownership ===================================
