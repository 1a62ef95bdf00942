// SPDX-License-Identifier: Apache-2.0
// Unit ipc of libhalverin: shared memory is not offered by this library; its
// natives answer with the failure value and touch nothing.
#include "com_quendo_vfs_JniSharedMemory.h"
#include "halverin_os.h"

extern "C" {

JNIEXPORT jlong JNICALL Java_com_quendo_vfs_JniSharedMemory_nativeOpen(JNIEnv*, jclass, jlong, jint) { return -1; }

JNIEXPORT jint JNICALL Java_com_quendo_vfs_JniSharedMemory_nativeClose(JNIEnv*, jclass, jlong, jint) { return -1; }

}  // extern "C"
