// Unit heap of libhalverin: the per-class summary of the live heap, and the
// library's JVMTI agent entry.
#include "heap.h"

#include <stdlib.h>
#include <string.h>

#include "com_quendo_profile_ProHeapDump.h"
#include "halverin_os.h"
#include "jni_jvmti.h"
#include "jni_util.h"

using halverin::ScopedJvmtiEnv;

jlong g_class_max = 0;

// ---- the walk ---------------------------------------------------------------
// The callbacks run inside the VM's heap walk with Java threads stalled: they
// may call neither JNI nor JVMTI, so all they do is update accumulators and tags.

static heap_item_t* heap_item(void* user_data, jlong class_tag) {
  if (user_data == nullptr || class_tag < 1 || class_tag > g_class_max) return nullptr;
  return static_cast<heap_item_t*>(user_data) + (class_tag - 1);
}

// Counts an object seen for the first time; true when the caller must tag it.
static bool heap_count(heap_item_t* item, jlong size, const jlong* tag_ptr) {
  if (tag_ptr != nullptr && *tag_ptr != 0) return false;
  item->count += 1;
  item->self_size += size;
  return tag_ptr != nullptr;
}

static void heap_count_root(jlong class_tag, jlong size, jlong* tag_ptr, void* user_data) {
  heap_item_t* item = heap_item(user_data, class_tag);
  if (item != nullptr && heap_count(item, size, tag_ptr)) *tag_ptr = HEAP_VISITED | class_tag;
}

static void heap_charge(heap_item_t* items, jlong cls, jlong size) {
  if (cls != 0 && cls <= g_class_max) items[cls - 1].child_size += size;
}

jvmtiIterationControl JNICALL heap_root_callback(jvmtiHeapRootKind, jlong class_tag, jlong size, jlong* tag_ptr,
                                                 void* user_data) {
  heap_count_root(class_tag, size, tag_ptr, user_data);
  return JVMTI_ITERATION_CONTINUE;
}

jvmtiIterationControl JNICALL heap_stack_ref_callback(jvmtiHeapRootKind, jlong class_tag, jlong size,
                                                      jlong* tag_ptr, jlong, jint, jmethodID, jint,
                                                      void* user_data) {
  heap_count_root(class_tag, size, tag_ptr, user_data);
  return JVMTI_ITERATION_CONTINUE;
}

jvmtiIterationControl JNICALL heap_object_ref_callback(jvmtiObjectReferenceKind, jlong class_tag, jlong size,
                                                       jlong* tag_ptr, jlong referrer_tag, jint,
                                                       void* user_data) {
  heap_item_t* item = heap_item(user_data, class_tag);
  if (item == nullptr || !heap_count(item, size, tag_ptr)) return JVMTI_ITERATION_CONTINUE;
  jlong tag = HEAP_VISITED | class_tag;
  if (referrer_tag != 0 && item->charge_referrer) {
    // A class object's tag is its bare index, so references from statics and
    // the constant pool charge the class itself.
    jlong r = referrer_tag & ~HEAP_VISITED;
    jlong p = r & HEAP_CLASS_MASK;
    jlong g = (r >> HEAP_REFERRER_SHIFT) & HEAP_CLASS_MASK;
    heap_item_t* items = static_cast<heap_item_t*>(user_data);
    if (p != class_tag) heap_charge(items, p, size);
    if (g != class_tag && g != p) heap_charge(items, g, size);
    tag |= p << HEAP_REFERRER_SHIFT;
  }
  *tag_ptr = tag;
  return JVMTI_ITERATION_CONTINUE;
}

int heap_compare(const void* a_obj, const void* b_obj) {
  const heap_item_t* a = static_cast<const heap_item_t*>(a_obj);
  const heap_item_t* b = static_cast<const heap_item_t*>(b_obj);
  jlong ta = a->self_size + a->child_size;
  jlong tb = b->self_size + b->child_size;
  return ta > tb ? -1 : (ta < tb ? 1 : 0);
}

// ---- classes and names ------------------------------------------------------

jlong heap_class_tag(jint index) {
  // A class past what 20 bits can index gets only the visited mark: it is then
  // never counted as an instance of java.lang.Class, its instances report a
  // class tag outside the walk's range, and as a referrer it names no class,
  // where its own index would spill into the referrer bits of other tags.
  return index >= 0 && index < HEAP_CLASS_LIMIT ? jlong(index) + 1 : HEAP_VISITED;
}

bool heap_charges_referrer(const char* signature) {
  static const char* const library[] = {"Ljava/lang/", "Ljava/util/", "Ljava/io/", "Ljava/nio/"};
  if (signature[0] == '[') return true;
  for (const char* prefix : library)
    if (strncmp(signature, prefix, strlen(prefix)) == 0) return true;
  return false;
}

void heap_java_name(char* signature) {
  char* out = signature;
  for (const char* in = signature; *in != 0; in++) {
    char c = *in;
    if (c == 'L' && (in == signature || in[-1] == '[')) continue;
    if (c == ';') continue;
    *out++ = c == '/' ? '.' : c;
  }
  *out = 0;
}

jint heap_kept(const heap_item_t* items, jint n) {
  jint kept = n < HEAP_MAX_ENTRIES ? n : HEAP_MAX_ENTRIES;
  while (kept > 0 && items[kept - 1].count == 0) kept--;
  return kept;
}

// ---- the dump ---------------------------------------------------------------

namespace {

// The loaded-class list and the accumulators of one dump, released on every
// return path. The class references are JNI local references made by JVMTI.
struct HeapDump {
  JNIEnv* env;
  jvmtiEnv* jvmti;
  jint class_count = 0;
  jclass* classes = nullptr;
  jint tracked = 0;
  heap_item_t* items = nullptr;

  HeapDump(JNIEnv* e, jvmtiEnv* j) : env(e), jvmti(j) {}
  ~HeapDump() {
    if (items != nullptr) jvmti->Deallocate(reinterpret_cast<unsigned char*>(items));
    if (classes == nullptr) return;
    for (jint i = 0; i < class_count; i++) env->DeleteLocalRef(classes[i]);
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(classes));
  }
  HeapDump(const HeapDump&) = delete;
  HeapDump& operator=(const HeapDump&) = delete;

  bool allocate_items() {
    tracked = class_count < HEAP_CLASS_LIMIT ? class_count : HEAP_CLASS_LIMIT;
    if (tracked == 0) return true;
    unsigned char* mem = nullptr;
    jlong bytes = jlong(sizeof(heap_item_t)) * tracked;
    if (jvmti->Allocate(bytes, &mem) != JVMTI_ERROR_NONE || mem == nullptr) return false;
    memset(mem, 0, size_t(bytes));
    items = reinterpret_cast<heap_item_t*>(mem);
    return true;
  }

  void tag_classes() {
    for (jint i = 0; i < class_count; i++) {
      if (i < tracked) items[i].cl = classes[i];
      if (jvmti->SetTag(classes[i], heap_class_tag(i)) != JVMTI_ERROR_NONE || i >= tracked) continue;
      heap_item_t& item = items[i];
      char* sig = nullptr;
      if (jvmti->GetClassSignature(classes[i], &sig, nullptr) != JVMTI_ERROR_NONE || sig == nullptr) continue;
      item.charge_referrer = heap_charges_referrer(sig);
      jvmti->Deallocate(reinterpret_cast<unsigned char*>(sig));
    }
  }

  void walk() {
    g_class_max = tracked;
    jvmti->IterateOverReachableObjects(heap_root_callback, heap_stack_ref_callback, heap_object_ref_callback,
                                       items);
  }

  jobject entry(jclass entry_class, jmethodID ctor, const heap_item_t& item) {
    if (item.cl == nullptr) return nullptr;
    char* sig = nullptr;
    if (jvmti->GetClassSignature(item.cl, &sig, nullptr) != JVMTI_ERROR_NONE || sig == nullptr) return nullptr;
    heap_java_name(sig);
    jobject result = nullptr;
    jstring name = env->NewStringUTF(sig);
    if (name != nullptr) {
      result = env->NewObject(entry_class, ctor, name, item.count, item.self_size, item.child_size);
      env->DeleteLocalRef(name);
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(sig));
    return result;
  }

  jobjectArray report(jclass entry_class, jmethodID ctor) {
    if (tracked > 0) qsort(items, size_t(tracked), sizeof(heap_item_t), heap_compare);
    jint kept = heap_kept(items, tracked);
    jobjectArray array = env->NewObjectArray(kept, entry_class, nullptr);
    if (array == nullptr) return nullptr;
    for (jint j = 0; j < kept; j++) {
      if (items[j].self_size + items[j].child_size <= 0) continue;
      jobject e = entry(entry_class, ctor, items[j]);
      if (e != nullptr) {
        env->SetObjectArrayElement(array, j, e);
        env->DeleteLocalRef(e);
      } else if (env->ExceptionCheck()) {
        break;  // out of memory: no further JNI call is allowed
      }
    }
    return array;
  }
};

// Local references a dump makes beside the class list: the entry class, the
// array, and one name and entry at a time.
constexpr jint HEAP_LOCAL_REFS = 16;

}  // namespace

JNIEXPORT jobject JNICALL Java_com_quendo_profile_ProHeapDump_nativeHeapDump(JNIEnv* env, jobject) {
  ScopedJvmtiEnv jvmti(env);
  if (!jvmti) return nullptr;
  jvmtiCapabilities caps;
  memset(&caps, 0, sizeof(caps));
  caps.can_tag_objects = 1;
  if (jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) return nullptr;
  memset(&caps, 0, sizeof(caps));
  if (jvmti->GetCapabilities(&caps) != JVMTI_ERROR_NONE || !caps.can_tag_objects) return nullptr;

  halverin::ScopedLocalRef<jclass> entry_class(env, env->FindClass("com/quendo/profile/HeapEntry"));
  if (!entry_class) return nullptr;
  jmethodID ctor = env->GetMethodID(entry_class.get(), "<init>", "(Ljava/lang/String;JJJ)V");
  if (ctor == nullptr) return nullptr;

  HeapDump dump(env, jvmti.get());
  if (jvmti->GetLoadedClasses(&dump.class_count, &dump.classes) != JVMTI_ERROR_NONE) {
    dump.classes = nullptr;
    return nullptr;
  }
  // JVMTI handed out one local reference per class; declaring them keeps
  // checked JNI from reporting an overflow of the frame's capacity.
  if (env->EnsureLocalCapacity(HEAP_LOCAL_REFS) != JNI_OK) return nullptr;
  if (!dump.allocate_items()) return nullptr;
  dump.tag_classes();
  dump.walk();
  return dump.report(entry_class.get(), ctor);
}

// ---- agent entry --------------------------------------------------------------

// A VM may grant some capabilities only while it starts; claiming them here
// lets the environments the profiler, heap dump and redefinition obtain later
// acquire them. The environment goes at once, and start-up never fails.
JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* jvm, char*, void*) {
  ScopedJvmtiEnv jvmti(jvm);
  if (!jvmti) return 0;
  jvmtiCapabilities caps;
  memset(&caps, 0, sizeof(caps));
  caps.can_tag_objects = 1;
  caps.can_redefine_classes = 1;
  caps.can_access_local_variables = 1;
  jvmti->AddCapabilities(&caps);
  return 0;
}
