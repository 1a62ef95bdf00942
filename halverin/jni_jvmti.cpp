// SPDX-License-Identifier: Apache-2.0
// In-place class redefinition (hot reload) for the class loader.
#include "jni_jvmti.h"

#include <string.h>

#include <mutex>

#include "com_quendo_loader_ClassEntry.h"
#include "halverin_os.h"
#include "jni_util.h"

using halverin::ScopedJvmtiEnv;

namespace {
std::once_flag g_lasting_once;
jvmtiEnv* g_lasting = nullptr;
}  // namespace

// Both capabilities are ones HotSpot grants at any time; each is asked for on
// its own so that a VM lacking one still gives the other.
jvmtiEnv* halverin::lasting_jvmti(JNIEnv* env) {
  std::call_once(g_lasting_once, [env] {
    JavaVM* vm = nullptr;
    void* p = nullptr;
    if (env == nullptr || env->GetJavaVM(&vm) != JNI_OK || vm == nullptr) return;
    if (vm->GetEnv(&p, JVMTI_VERSION_11) != JNI_OK && vm->GetEnv(&p, JVMTI_VERSION_1_0) != JNI_OK) return;
    auto* jvmti = static_cast<jvmtiEnv*>(p);
    jvmtiCapabilities caps;
    memset(&caps, 0, sizeof(caps));
    caps.can_get_thread_cpu_time = 1;
    jvmti->AddCapabilities(&caps);
    memset(&caps, 0, sizeof(caps));
    caps.can_generate_sampled_object_alloc_events = 1;
    jvmti->AddCapabilities(&caps);
    g_lasting = jvmti;
  });
  return g_lasting;
}

static jvmtiCapabilities redefine_capability() {
  jvmtiCapabilities caps;
  memset(&caps, 0, sizeof(caps));
  caps.can_redefine_classes = 1;
  return caps;
}

static void claim_redefine(jvmtiEnv* jvmti) {
  jvmtiCapabilities caps = redefine_capability();
  jvmti->AddCapabilities(&caps);
}

static void relinquish_redefine(jvmtiEnv* jvmti) {
  jvmtiCapabilities caps = redefine_capability();
  jvmti->RelinquishCapabilities(&caps);
}

extern "C" {

jboolean jvmti_can_reload_native(JNIEnv* env, jobject) {
  ScopedJvmtiEnv jvmti(env);
  if (!jvmti) return JNI_FALSE;
  claim_redefine(jvmti.get());
  jvmtiCapabilities have;
  memset(&have, 0, sizeof(have));
  bool ok = jvmti->GetCapabilities(&have) == JVMTI_ERROR_NONE && have.can_redefine_classes;
  relinquish_redefine(jvmti.get());
  return ok ? JNI_TRUE : JNI_FALSE;
}

jint jvmti_reload_native(JNIEnv* env, jobject, jclass cl, jbyteArray buf, jint offset, jint length) {
  if (env == nullptr || cl == nullptr || buf == nullptr) return 0;
  // RedefineClasses would read `length` bytes from wherever offset points, so
  // a range outside the array is refused before any byte is touched.
  if (!halverin::region_ok(env->GetArrayLength(buf), offset, length)) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
  ScopedJvmtiEnv jvmti(env);
  if (!jvmti) return 0;
  claim_redefine(jvmti.get());
  jint result = 0;
  {
    // The VM only reads the class bytes, so nothing needs copying back.
    halverin::ScopedByteArray bytes(env, buf, true);
    if (bytes) {
      jvmtiClassDefinition def;
      def.klass = cl;
      def.class_byte_count = length;
      def.class_bytes = reinterpret_cast<const unsigned char*>(bytes.get()) + offset;
      result = jvmti->RedefineClasses(1, &def);
    }
  }
  relinquish_redefine(jvmti.get());
  return result;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_loader_ClassEntry_canReloadNative(JNIEnv* env, jobject obj) {
  return jvmti_can_reload_native(env, obj);
}

JNIEXPORT jint JNICALL Java_com_quendo_loader_ClassEntry_reloadNative(JNIEnv* env, jobject obj, jclass cl,
                                                                      jbyteArray buf, jint offset, jint length) {
  return jvmti_reload_native(env, obj, cl, buf, offset, length);
}

}  // extern "C"
