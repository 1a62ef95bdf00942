// SPDX-License-Identifier: Apache-2.0
// The loops' io_uring backend where the system has none (the portable build,
// macOS): no ring can be made, and every call returns its neutral value.
#include <errno.h>
#include <unistd.h>

#include "com_quendo_jni_UringLoopJni.h"
#include "halverin_os.h"

extern "C" {

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_probeNative(JNIEnv*, jclass) {
  return com_quendo_jni_UringLoopJni_UNAVAILABLE;
}

JNIEXPORT jlong JNICALL Java_com_quendo_jni_UringLoopJni_createNative(JNIEnv*, jclass, jint, jint, jint) { return 0; }

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_listenNative(JNIEnv*, jclass, jlong, jint, jint) {
  return -EINVAL;
}

JNIEXPORT jlong JNICALL Java_com_quendo_jni_UringLoopJni_sendNative(JNIEnv*, jclass, jlong, jint, jbyteArray, jint,
                                                                     jint) {
  return -EINVAL;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_sendFileNative(JNIEnv*, jclass, jlong, jint, jbyteArray, jint,
                                                                        jint, jint file_fd, jlong, jlong) {
  // The ring would own the file: without one it is closed here, as a refusal closes it.
  if (file_fd >= 0) close(file_fd);
  return -EINVAL;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_receiveNative(JNIEnv*, jclass, jlong, jint, jboolean) {
  return -EINVAL;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_closeWriteNative(JNIEnv*, jclass, jlong, jint) {
  return -EINVAL;
}

JNIEXPORT void JNICALL Java_com_quendo_jni_UringLoopJni_closeNative(JNIEnv*, jclass, jlong, jint) {}

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_waitNative(JNIEnv*, jclass, jlong, jint, jlongArray,
                                                                    jbyteArray) {
  return -1;
}

JNIEXPORT void JNICALL Java_com_quendo_jni_UringLoopJni_wakeNative(JNIEnv*, jclass, jlong) {}

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_slotsNative(JNIEnv*, jclass, jlong) { return -1; }

JNIEXPORT void JNICALL Java_com_quendo_jni_UringLoopJni_freeNative(JNIEnv*, jclass, jlong) {}

}  // extern "C"
