// SPDX-License-Identifier: Apache-2.0
// The bridge to the system log, under the server's identity.
#include <syslog.h>

#include "com_quendo_jni_Syslog.h"
#include "halverin_os.h"

extern "C" {

JNIEXPORT void JNICALL Java_com_quendo_jni_Syslog_nativeOpenSyslog(JNIEnv*, jclass) {
  // The identity is a literal: openlog keeps the pointer, not a copy.
  openlog("Tarsk", 0, LOG_DAEMON);
}

JNIEXPORT void JNICALL Java_com_quendo_jni_Syslog_nativeSyslog(JNIEnv* env, jclass, jint priority, jstring msg) {
  char text[8192];
  if (msg == nullptr) return;
  // A message whose characters cannot be had (the JVM's error pending) is dropped.
  halverin_get_utf(env, msg, text, sizeof(text));
  if (env->ExceptionCheck()) return;
  syslog(priority, "%s", text);
}

}  // extern "C"
