// SPDX-License-Identifier: Apache-2.0
/* The floor of a heap walk: FollowReferences over the reachable heap with a
 * callback that does nothing but ask for every object's references, as the
 * heap dump's walk does. Loaded by HeapDumpBench with System.load. */
#include <jni.h>
#include <jvmti.h>
#include <string.h>

static jint JNICALL follow_all(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info, jlong class_tag,
                               jlong referrer_class_tag, jlong size, jlong* tag_ptr, jlong* referrer_tag_ptr,
                               jint length, void* user_data) {
  (void)kind, (void)info, (void)class_tag, (void)referrer_class_tag, (void)size, (void)tag_ptr;
  (void)referrer_tag_ptr, (void)length, (void)user_data;
  return JVMTI_VISIT_OBJECTS;
}

JNIEXPORT jboolean JNICALL Java_HeapDumpBench_floorWalk(JNIEnv* env, jclass cls) {
  (void)cls;
  JavaVM* vm = NULL;
  void* p = NULL;
  if ((*env)->GetJavaVM(env, &vm) != JNI_OK || (*vm)->GetEnv(vm, &p, JVMTI_VERSION_1_2) != JNI_OK) return JNI_FALSE;
  jvmtiEnv* jvmti = (jvmtiEnv*)p;
  jvmtiCapabilities caps;
  memset(&caps, 0, sizeof(caps));
  caps.can_tag_objects = 1;
  jboolean ok = JNI_FALSE;
  if ((*jvmti)->AddCapabilities(jvmti, &caps) == JVMTI_ERROR_NONE) {
    jvmtiHeapCallbacks callbacks;
    memset(&callbacks, 0, sizeof(callbacks));
    callbacks.heap_reference_callback = follow_all;
    ok = (*jvmti)->FollowReferences(jvmti, 0, NULL, NULL, &callbacks, NULL) == JVMTI_ERROR_NONE;
  }
  (*jvmti)->DisposeEnvironment(jvmti);
  return ok;
}
