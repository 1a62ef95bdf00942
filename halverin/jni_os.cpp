// Unit jni_os of libhalverin: random-access files, the user switch of the
// running server, and class redefinition. Each area keeps its own includes and
// helpers in its section below.
#include "halverin_os.h"

// ===== random-access files ================================================

// ===== end of random-access files =========================================



// ===== user switch ========================================================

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
