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

// Local references the frame of the class list holds beside the classes:
// none, since no JNI call is made inside it; the JVM still wants a size.
constexpr jint HEAP_LOCAL_REFS = 16;

// The loaded-class list, the accumulators and the names of the reported
// classes of one dump, released on every return path.
//
// JVMTI hands out the class list as one local reference per class, in bulk.
// They live in a local frame of their own, and the dump makes no JNI call
// while they exist: everything it needs from the classes (tags, signatures,
// the names of the reported ones) comes through JVMTI, and popping the frame
// drops them all at once before the Java objects of the result are made.
struct HeapDump {
  JNIEnv* env;
  jvmtiEnv* jvmti;
  bool frame = false;
  jint class_count = 0;
  jclass* classes = nullptr;
  jint tracked = 0;
  heap_item_t* items = nullptr;
  jint kept = 0;
  char** names = nullptr;

  HeapDump(JNIEnv* e, jvmtiEnv* j) : env(e), jvmti(j) {}
  ~HeapDump() {
    release_classes();
    if (names != nullptr) {
      for (jint j = 0; j < kept; j++) deallocate(names[j]);
      deallocate(names);
    }
    deallocate(items);
  }
  HeapDump(const HeapDump&) = delete;
  HeapDump& operator=(const HeapDump&) = delete;

  void deallocate(void* p) {
    if (p != nullptr) jvmti->Deallocate(static_cast<unsigned char*>(p));
  }

  void* allocate_zeroed(jlong bytes) {
    unsigned char* mem = nullptr;
    if (jvmti->Allocate(bytes, &mem) != JVMTI_ERROR_NONE || mem == nullptr) return nullptr;
    memset(mem, 0, size_t(bytes));
    return mem;
  }

  bool load_classes() {
    if (env->PushLocalFrame(HEAP_LOCAL_REFS) != JNI_OK) return false;
    frame = true;
    if (jvmti->GetLoadedClasses(&class_count, &classes) == JVMTI_ERROR_NONE) return true;
    classes = nullptr;
    class_count = 0;
    return false;
  }

  void release_classes() {
    deallocate(classes);
    classes = nullptr;
    for (jint i = 0; i < tracked && items != nullptr; i++) items[i].cl = nullptr;
    if (frame) env->PopLocalFrame(nullptr);
    frame = false;
  }

  bool allocate_items() {
    tracked = class_count < HEAP_CLASS_LIMIT ? class_count : HEAP_CLASS_LIMIT;
    if (tracked == 0) return true;
    items = static_cast<heap_item_t*>(allocate_zeroed(jlong(sizeof(heap_item_t)) * tracked));
    return items != nullptr;
  }

  void tag_classes() {
    for (jint i = 0; i < class_count; i++) {
      if (i < tracked) items[i].cl = classes[i];
      if (jvmti->SetTag(classes[i], heap_class_tag(i)) != JVMTI_ERROR_NONE || i >= tracked) continue;
      heap_item_t& item = items[i];
      char* sig = nullptr;
      if (jvmti->GetClassSignature(classes[i], &sig, nullptr) != JVMTI_ERROR_NONE || sig == nullptr) continue;
      item.charge_referrer = heap_charges_referrer(sig);
      deallocate(sig);
    }
  }

  void walk() {
    g_class_max = tracked;
    jvmti->IterateOverReachableObjects(heap_root_callback, heap_stack_ref_callback, heap_object_ref_callback,
                                       items);
  }

  // Sorts the accumulators and reads the Java names of the reported classes;
  // a name that cannot be read stays null, and so does its entry.
  bool rank() {
    if (tracked > 0) qsort(items, size_t(tracked), sizeof(heap_item_t), heap_compare);
    jint n = heap_kept(items, tracked);
    if (n == 0) return true;
    names = static_cast<char**>(allocate_zeroed(jlong(sizeof(char*)) * n));
    if (names == nullptr) return false;
    kept = n;
    for (jint j = 0; j < kept; j++) {
      const heap_item_t& item = items[j];
      if (item.self_size + item.child_size <= 0 || item.cl == nullptr) continue;
      char* sig = nullptr;
      if (jvmti->GetClassSignature(item.cl, &sig, nullptr) != JVMTI_ERROR_NONE || sig == nullptr) continue;
      heap_java_name(sig);
      names[j] = sig;
    }
    return true;
  }

  jobject entry(jclass entry_class, jmethodID ctor, const heap_item_t& item, const char* name) {
    halverin::ScopedLocalRef<jstring> jname(env, env->NewStringUTF(name));
    if (!jname) return nullptr;
    return env->NewObject(entry_class, ctor, jname.get(), item.count, item.self_size, item.child_size);
  }

  jobjectArray report(jclass entry_class, jmethodID ctor) {
    jobjectArray array = env->NewObjectArray(kept, entry_class, nullptr);
    if (array == nullptr) return nullptr;
    for (jint j = 0; j < kept; j++) {
      if (names[j] == nullptr) continue;
      halverin::ScopedLocalRef<jobject> e(env, entry(entry_class, ctor, items[j], names[j]));
      if (e) {
        env->SetObjectArrayElement(array, j, e.get());
      } else if (env->ExceptionCheck()) {
        break;  // out of memory: no further JNI call is allowed
      }
    }
    return array;
  }
};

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
  if (!dump.load_classes()) return nullptr;
  if (!dump.allocate_items()) return nullptr;
  dump.tag_classes();
  dump.walk();
  bool ranked = dump.rank();
  dump.release_classes();
  if (!ranked) return nullptr;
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
