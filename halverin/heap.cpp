// Unit heap of libhalverin: the per-class summary of the live heap.
#include "heap.h"

#include <stdlib.h>
#include <string.h>

#include "platform.h"
#if HAVE_MALLOC_TRIM
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <time.h>
#endif

#include "com_quendo_profile_ProHeapDump.h"
#include "halverin_os.h"
#include "jni_jvmti.h"
#include "jni_util.h"

using halverin::ScopedJvmtiEnv;

jlong g_class_max = 0;

// ---- the reachable-object walk -------------------------------------------------
// The callbacks of both walks run inside the VM's heap walk with Java threads stalled: they
// may call neither JNI nor JVMTI, so all they do is update accumulators and tags.

static heap_item_t* heap_item(void* user_data, jlong class_tag) {
  if (user_data == nullptr || class_tag < 1 || class_tag > g_class_max) return nullptr;
  return static_cast<heap_item_t*>(user_data) + (class_tag - 1);
}

static void heap_count_size(heap_item_t* item, jlong size) {
  item->count += 1;
  item->self_size += size;
}

// Counts an object seen for the first time; true when the caller must tag it.
static bool heap_count(heap_item_t* item, jlong size, const jlong* tag_ptr) {
  if (tag_ptr != nullptr && *tag_ptr != 0) return false;
  heap_count_size(item, size);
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

// Charges `size` bytes of an object of class `class_tag`, first reached from
// an object of class `p` that was itself first reached from class `g`.
static void heap_charge_referrers(heap_item_t* items, jlong class_tag, jlong size, jlong p, jlong g) {
  if (p != class_tag) heap_charge(items, p, size);
  if (g != class_tag && g != p) heap_charge(items, g, size);
}

// The tag of an object counted at its first reach through a reference from an
// object tagged `referrer_tag` (0: none), after charging its bytes when its
// class is charged to referrers.
static jlong heap_reached_tag(heap_item_t* items, const heap_item_t* item, jlong class_tag, jlong size,
                              jlong referrer_tag) {
  jlong tag = HEAP_VISITED | class_tag;
  if (referrer_tag == 0 || !item->charge_referrer) return tag;
  // A class object's tag is its bare index, so references from statics and
  // the constant pool charge the class itself.
  jlong r = referrer_tag & ~HEAP_VISITED;
  jlong p = r & HEAP_CLASS_MASK;
  jlong g = (r >> HEAP_REFERRER_SHIFT) & HEAP_CLASS_MASK;
  heap_charge_referrers(items, class_tag, size, p, g);
  return tag | p << HEAP_REFERRER_SHIFT;
}

jvmtiIterationControl JNICALL heap_object_ref_callback(jvmtiObjectReferenceKind, jlong class_tag, jlong size,
                                                       jlong* tag_ptr, jlong referrer_tag, jint,
                                                       void* user_data) {
  heap_item_t* item = heap_item(user_data, class_tag);
  if (item == nullptr || !heap_count(item, size, tag_ptr)) return JVMTI_ITERATION_CONTINUE;
  *tag_ptr = heap_reached_tag(static_cast<heap_item_t*>(user_data), item, class_tag, size, referrer_tag);
  return JVMTI_ITERATION_CONTINUE;
}

// ---- the dump's walk ----------------------------------------------------------
// FollowReferences reports every reference, and visits every object once,
// after its first reach, opening the visit with the object's reference to
// its class. Counting and charging at the visit, with what the
// first reach left in the tag, therefore gives the reachable-object walk's
// figures, and the tag can go at the visit: it only has to live while the
// object waits in the walk's stack. A later reach of a visited object tags it
// again, but nothing counts it, since no visit follows.

static heap_kind_t heap_kind_of(const heap_walk_t* walk, jlong class_tag) {
  return static_cast<heap_kind_t>(walk->kind[class_tag - 1]);
}

// What the reachable-object walk would read from the referrer's tag: its
// class (p) and the class that first reached it (g). False for a reference
// that charges nobody: from a root, a class past the index limit, or an
// object outside the walk.
static bool heap_referrer(const heap_walk_t* walk, jlong referrer_class_tag, const jlong* referrer_tag_ptr,
                          jlong* p, jlong* g) {
  if (referrer_tag_ptr == nullptr) return false;
  jlong tag = *referrer_tag_ptr;
  if (tag > 0) {  // a class object, by its bare index
    *p = tag;
    *g = 0;
    return true;
  }
  if (tag != 0 && (tag & HEAP_KEEP) != 0) {
    if (heap_item(walk->items, referrer_class_tag) == nullptr) return false;
    *p = referrer_class_tag;
    *g = tag & HEAP_CLASS_MASK;
    return true;
  }
  if (tag != 0 && (tag & HEAP_PENDING) == 0) return false;
  // Any other referrer is the object being visited.
  if (walk->visit_class == 0) return false;
  *p = walk->visit_class;
  *g = walk->visit_p;
  return true;
}

// Counts and charges an object at its visit from the tag of its first reach,
// and drops the tag.
static jlong heap_settle(heap_walk_t* walk, heap_item_t* item, jlong class_tag, jlong size, jlong* tag_ptr) {
  jlong tag = *tag_ptr;
  jlong p = tag & HEAP_CLASS_MASK;
  jlong g = (tag >> HEAP_REFERRER_SHIFT) & HEAP_CLASS_MASK;
  heap_count_size(item, size);
  heap_charge_referrers(walk->items, class_tag, size, p, g);
  *tag_ptr = 0;
  walk->tagged -= 1;
  return p;
}

static bool heap_pending(jlong tag) { return tag < 0 && (tag & HEAP_PENDING) != 0; }

// Counts and charges an untagged object at its visit: it came by its class's usual path.
static jlong heap_settle_usual(heap_walk_t* walk, heap_item_t* item, jlong cls, jlong size) {
  const heap_path_t& usual = walk->usual[cls - 1];
  heap_count_size(item, size);
  heap_charge_referrers(walk->items, cls, size, usual.p, usual.g & ~HEAP_PATH_SET);
  return usual.p;
}

// Whether an object of class `cls` first reached by the path (p, g) came by
// its class's usual path; the first reached instance of a class sets it.
static bool heap_usual_path(heap_walk_t* walk, jlong cls, jlong p, jlong g) {
  heap_path_t& usual = walk->usual[cls - 1];
  if ((usual.g & HEAP_PATH_SET) == 0) {
    usual.p = uint32_t(p);
    usual.g = uint32_t(g) | HEAP_PATH_SET;
    return true;
  }
  if (usual.p == uint32_t(p) && (usual.g & ~HEAP_PATH_SET) == uint32_t(g)) {
    usual.run = 0;
    return true;
  }
  if (usual.run == 0 || usual.next_p != uint32_t(p) || usual.next_g != uint32_t(g)) {
    usual.next_p = uint32_t(p);
    usual.next_g = uint32_t(g);
    usual.run = 0;
  }
  if (++usual.run < HEAP_PATH_SWITCH) return false;
  usual.p = uint32_t(p);
  usual.g = uint32_t(g) | HEAP_PATH_SET;
  usual.run = 0;
  return true;
}

// The visit of an object (not a class object) of class `cls` begins.
static void heap_visit(heap_walk_t* walk, jlong cls, jlong* tag_ptr) {
  walk->visit_class = 0;
  walk->visit_p = 0;
  heap_item_t* item = heap_item(walk->items, cls);
  if (item == nullptr) return;
  walk->visit_class = cls;
  jlong tag = *tag_ptr;
  heap_kind_t kind = heap_kind_of(walk, cls);
  if (kind == HEAP_APP) {
    heap_count_size(item, walk->instance_size[cls - 1]);
  } else if (tag < 0 && (tag & HEAP_KEEP) != 0) {
    walk->visit_p = tag & HEAP_CLASS_MASK;
  } else if (heap_pending(tag)) {
    jlong size = kind == HEAP_OBJECT_ARRAY ? ((tag >> HEAP_WORDS_SHIFT) & HEAP_WORDS_MAX) * 8
                                           : walk->instance_size[cls - 1];
    walk->visit_p = heap_settle(walk, item, cls, size, tag_ptr);
  } else if (tag == 0 && kind == HEAP_LIBRARY) {
    walk->visit_p = heap_settle_usual(walk, item, cls, walk->instance_size[cls - 1]);
  }
}

jint JNICALL heap_reference_callback(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo*, jlong class_tag,
                                     jlong referrer_class_tag, jlong size, jlong* tag_ptr, jlong* referrer_tag_ptr,
                                     jint length, void* user_data) {
  auto* walk = static_cast<heap_walk_t*>(user_data);
  if (walk == nullptr || tag_ptr == nullptr) return JVMTI_VISIT_OBJECTS;
  if (kind == JVMTI_HEAP_REFERENCE_CLASS && referrer_tag_ptr != nullptr && referrer_tag_ptr != tag_ptr)
    heap_visit(walk, referrer_class_tag, referrer_tag_ptr);
  heap_item_t* item = heap_item(walk->items, class_tag);
  // An object referring to itself is being visited, so this is not its first reach.
  if (item == nullptr || referrer_tag_ptr == tag_ptr) return JVMTI_VISIT_OBJECTS;
  heap_kind_t k = heap_kind_of(walk, class_tag);
  if (k == HEAP_LEAF || k == HEAP_PRIMITIVE_ARRAY) {
    // Counted by the census; charged here, and never put in the walk's stack,
    // since nothing is reached through it.
    if (item->charge_referrer) {
      jlong p = 0;
      jlong g = 0;
      if (heap_referrer(walk, referrer_class_tag, referrer_tag_ptr, &p, &g))
        heap_charge_referrers(walk->items, class_tag, size, p, g);
    }
    return 0;
  }
  // Every instance of a class has one size, except class objects.
  if (length < 0 && k != HEAP_CLASS) walk->instance_size[class_tag - 1] = size;
  if (k == HEAP_APP || *tag_ptr != 0) return JVMTI_VISIT_OBJECTS;
  if (walk->max_tagged >= 0 && walk->tagged >= walk->max_tagged) {
    walk->over_limit = true;
    return JVMTI_VISIT_ABORT;
  }
  jlong p = 0;
  jlong g = 0;
  heap_referrer(walk, referrer_class_tag, referrer_tag_ptr, &p, &g);
  // Reached by the usual path: the visit counts and charges it without a tag.
  // A later reach of it before its visit by another path tags it, and its
  // visit then charges that path instead; a reach after its visit leaves a
  // tag that nothing reads.
  if (k == HEAP_LIBRARY && heap_usual_path(walk, class_tag, p, g))
    return JVMTI_VISIT_OBJECTS;
  jlong words = size / 8;
  if (k == HEAP_CLASS || (k == HEAP_OBJECT_ARRAY && (size % 8 != 0 || words > HEAP_WORDS_MAX))) {
    // No visit of its own reports it (a class object), or its size does not
    // fit the tag: counted now, and tagged for the rest of the walk.
    heap_count_size(item, size);
    heap_charge_referrers(walk->items, class_tag, size, p, g);
    *tag_ptr = HEAP_VISITED | HEAP_KEEP | p;
    walk->tagged += 1;
    return JVMTI_VISIT_OBJECTS;
  }
  jlong tag = HEAP_VISITED | HEAP_PENDING | p | g << HEAP_REFERRER_SHIFT;
  if (k == HEAP_OBJECT_ARRAY) tag |= words << HEAP_WORDS_SHIFT;
  *tag_ptr = tag;
  walk->tagged += 1;
  return JVMTI_VISIT_OBJECTS;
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

// ---- the walks ----------------------------------------------------------------

void heap_tag_classes(jvmtiEnv* jvmti, jclass* classes, jint class_count, heap_item_t* items, jint tracked) {
  for (jint i = 0; i < class_count; i++) {
    if (i < tracked) items[i].cl = classes[i];
    if (jvmti->SetTag(classes[i], heap_class_tag(i)) != JVMTI_ERROR_NONE || i >= tracked) continue;
    char* sig = nullptr;
    if (jvmti->GetClassSignature(classes[i], &sig, nullptr) != JVMTI_ERROR_NONE || sig == nullptr) continue;
    items[i].charge_referrer = heap_charges_referrer(sig);
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(sig));
  }
}

void heap_walk_reachable(jvmtiEnv* jvmti, heap_item_t* items, jint tracked) {
  g_class_max = tracked;
  jvmti->IterateOverReachableObjects(heap_root_callback, heap_stack_ref_callback, heap_object_ref_callback, items);
}

heap_kind_t heap_kind(const char* signature) {
  if (signature[0] == '[')
    return signature[1] == '[' || signature[1] == 'L' ? HEAP_OBJECT_ARRAY : HEAP_PRIMITIVE_ARRAY;
  if (strcmp(signature, "Ljava/lang/Class;") == 0) return HEAP_CLASS;
  return heap_charges_referrer(signature) ? HEAP_LIBRARY : HEAP_APP;
}

// JVMTI memory cleared to zero, or null.
static unsigned char* heap_allocate_zeroed(jvmtiEnv* jvmti, jlong bytes) {
  unsigned char* mem = nullptr;
  if (jvmti->Allocate(bytes, &mem) != JVMTI_ERROR_NONE || mem == nullptr) return nullptr;
  memset(mem, 0, size_t(bytes));
  return mem;
}

// The walk's per-class arrays: an instance size, a usual path and a kind.
constexpr jlong HEAP_WALK_CLASS_BYTES = jlong(sizeof(jlong) + sizeof(heap_path_t) + 1);

// Whether instances of class `i` hold no reference in any field of their
// own or inherited: then nothing is ever reached through one. `state` keeps
// what is known per class (0 not yet, 1 leaf, 2 not, 3 being decided).
static bool heap_leaf(JNIEnv* env, jvmtiEnv* jvmti, const heap_item_t* items, jint tracked, unsigned char* state,
                      jint i) {
  if (state[i] == 1 || state[i] == 2) return state[i] == 1;
  if (state[i] == 3) return false;  // a circle would be a broken class list
  state[i] = 3;
  jclass cl = items[i].cl;
  bool leaf = cl != nullptr;
  jint count = 0;
  jfieldID* fields = nullptr;
  if (leaf && jvmti->GetClassFields(cl, &count, &fields) != JVMTI_ERROR_NONE) {
    leaf = false;
    fields = nullptr;
  }
  for (jint f = 0; leaf && f < count; f++) {
    jint modifiers = 0;
    char* sig = nullptr;
    if (jvmti->GetFieldModifiers(cl, fields[f], &modifiers) != JVMTI_ERROR_NONE) {
      leaf = false;
    } else if ((modifiers & 0x0008) == 0) {  // ACC_STATIC: a class's own data, not its instances'
      if (jvmti->GetFieldName(cl, fields[f], nullptr, &sig, nullptr) != JVMTI_ERROR_NONE || sig == nullptr ||
          sig[0] == 'L' || sig[0] == '[')
        leaf = false;
      if (sig != nullptr) jvmti->Deallocate(reinterpret_cast<unsigned char*>(sig));
    }
  }
  if (fields != nullptr) jvmti->Deallocate(reinterpret_cast<unsigned char*>(fields));
  if (leaf) {
    jclass super = env->GetSuperclass(cl);
    if (super != nullptr) {
      jlong tag = 0;
      if (jvmti->GetTag(super, &tag) != JVMTI_ERROR_NONE || tag < 1 || tag > tracked) {
        leaf = false;
      } else {
        leaf = heap_leaf(env, jvmti, items, tracked, state, jint(tag - 1));
      }
      env->DeleteLocalRef(super);
    }
  }
  state[i] = leaf ? 1 : 2;
  return leaf;
}

namespace {

struct heap_census_t {
  heap_walk_t* walk;
  jlong pushed;  // objects the walk's stack may hold
  jlong bytes;   // of every object on the heap
};

// The full collection before the census touches the collector's marking
// bitmap, which the first collection after start-up makes resident: about a
// byte per 32 bytes of heap in use (ParallelGC's two bits per word; G1 needs
// half of that).
constexpr jlong HEAP_GC_BYTES_PER = 32;

// Bytes per object for the walk's stack of objects still to visit: a
// reference per entry, in an array that grows by doubling, so up to twice the
// entries it holds, beside the old array while it is copied.
constexpr jlong HEAP_STACK_BYTES = 16;

}  // namespace

// Counts every object of a leaf class, which the walk never visits, and the
// objects the walk may hold in its stack. The collection before it leaves only
// what survives a full collection, as the JVM's class histogram counts.
static jint JNICALL heap_census_callback(jlong class_tag, jlong size, jlong*, jint, void* user_data) {
  auto* census = static_cast<heap_census_t*>(user_data);
  heap_item_t* item = heap_item(census->walk->items, class_tag);
  census->bytes += size;
  if (item == nullptr) return 0;
  heap_kind_t k = heap_kind_of(census->walk, class_tag);
  if (k == HEAP_LEAF || k == HEAP_PRIMITIVE_ARRAY) {
    heap_count_size(item, size);
  } else {
    census->pushed += 1;
  }
  return 0;
}

static jvmtiError heap_iterate(jvmtiEnv* jvmti, jint filter, jvmtiHeapIterationCallback callback, void* user_data);

heap_walk_result_t heap_walk_follow(JNIEnv* env, jvmtiEnv* jvmti, heap_item_t* items, jint tracked, jlong limit,
                                    jlong* estimate, jlong* tagged) {
  jint n = tracked > 0 ? tracked : 1;
  unsigned char* mem = heap_allocate_zeroed(jvmti, HEAP_WALK_CLASS_BYTES * n);
  if (mem == nullptr) return HEAP_WALK_FAILED;
  heap_walk_t walk{items,
                   reinterpret_cast<jlong*>(mem),
                   mem + (sizeof(jlong) + sizeof(heap_path_t)) * n,
                   reinterpret_cast<heap_path_t*>(mem + sizeof(jlong) * n),
                   0,
                   0,
                   0,
                   -1,
                   false};
  // The usual paths are not needed before the walk: their room holds the
  // leaf states meanwhile.
  unsigned char* leaf_state = reinterpret_cast<unsigned char*>(walk.usual);
  for (jint i = 0; i < tracked; i++) {
    // A class whose signature cannot be read is charged to nobody, as its
    // accumulator says; its instances are then counted as application objects.
    walk.kind[i] = HEAP_APP;
    char* sig = nullptr;
    if (items[i].cl == nullptr || jvmti->GetClassSignature(items[i].cl, &sig, nullptr) != JVMTI_ERROR_NONE ||
        sig == nullptr)
      continue;
    heap_kind_t k = heap_kind(sig);
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(sig));
    if (!items[i].charge_referrer && k != HEAP_APP) k = HEAP_APP;
    if ((k == HEAP_APP || k == HEAP_LIBRARY) && heap_leaf(env, jvmti, items, tracked, leaf_state, i)) k = HEAP_LEAF;
    walk.kind[i] = k;
  }
  memset(walk.usual, 0, sizeof(heap_path_t) * size_t(n));
  g_class_max = tracked;
  heap_walk_result_t result = HEAP_WALK_FAILED;
  heap_census_t census{&walk, 0, 0};
  jvmti->ForceGarbageCollection();
  if (heap_iterate(jvmti, 0, heap_census_callback, &census) == JVMTI_ERROR_NONE) {
    *estimate = census.pushed * HEAP_STACK_BYTES + census.bytes / HEAP_GC_BYTES_PER +
                jlong(tracked) * (jlong(sizeof(heap_item_t)) + HEAP_WALK_CLASS_BYTES);
    if (limit >= 0 && *estimate > limit) {
      result = HEAP_WALK_OVER_LIMIT;
    } else {
      walk.max_tagged = limit >= 0 ? (limit - *estimate) / HEAP_TAG_BYTES : -1;
      jvmtiHeapCallbacks callbacks;
      memset(&callbacks, 0, sizeof(callbacks));
      callbacks.heap_reference_callback = heap_reference_callback;
      jvmtiError err = jvmti->FollowReferences(0, nullptr, nullptr, &callbacks, &walk);
      result = err != JVMTI_ERROR_NONE ? HEAP_WALK_FAILED : walk.over_limit ? HEAP_WALK_OVER_LIMIT : HEAP_WALK_DONE;
      if (walk.over_limit) *estimate += (walk.max_tagged + 1) * HEAP_TAG_BYTES;
    }
  }
  jvmti->Deallocate(mem);
  *tagged = walk.tagged;
  // A walk that did not finish counted only some objects: nothing of it is kept.
  if (result != HEAP_WALK_DONE) {
    for (jint i = 0; i < tracked; i++) items[i].count = items[i].self_size = items[i].child_size = 0;
  }
  return result;
}

static jint JNICALL heap_untag_callback(jlong, jlong, jlong* tag_ptr, jint, void*) {
  if (tag_ptr != nullptr) *tag_ptr = 0;
  return 0;
}

// One pass over every object of the heap, as the filter lets through.
static jvmtiError heap_iterate(jvmtiEnv* jvmti, jint filter, jvmtiHeapIterationCallback callback, void* user_data) {
  jvmtiHeapCallbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.heap_iteration_callback = callback;
  return jvmti->IterateThroughHeap(filter, nullptr, &callbacks, user_data);
}

void heap_clear_tags(jvmtiEnv* jvmti) { heap_iterate(jvmti, JVMTI_HEAP_FILTER_UNTAGGED, heap_untag_callback, nullptr); }

// ---- the dump ---------------------------------------------------------------

namespace {

// Local references the frame of the class list holds beside the classes: one
// superclass at a time while the walk is prepared.
constexpr jint HEAP_LOCAL_REFS = 16;

// Tags left after the walk beyond which clearing them (one pass over the
// heap) is worth its time; below, a few megabytes wait for the environment's
// disposal.
constexpr jlong HEAP_CLEAR_AFTER = 65536;

// The loaded-class list, the accumulators and the names of the reported
// classes of one dump, released on every return path.
//
// JVMTI hands out the class list as one local reference per class, in bulk.
// They live in a local frame of their own, and the dump makes no JNI call
// while they exist but the superclass look-ups: everything else it needs from
// the classes (tags, signatures, fields, the names of the reported ones)
// comes through JVMTI, and popping the frame drops them all at once before
// the Java objects of the result are made.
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

  void* allocate_zeroed(jlong bytes) { return heap_allocate_zeroed(jvmti, bytes); }

  bool load_classes() {
    if (env->PushLocalFrame(HEAP_LOCAL_REFS) != JNI_OK) return false;
    frame = true;
    if (jvmti->GetLoadedClasses(&class_count, &classes) == JVMTI_ERROR_NONE) {
      // The frame declares the classes and the superclass the walk's
      // preparation asks JNI for, one at a time.
      if (env->EnsureLocalCapacity(class_count + HEAP_LOCAL_REFS) != JNI_OK) env->ExceptionClear();
      return true;
    }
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

  void tag_classes() { heap_tag_classes(jvmti, classes, class_count, items, tracked); }

  // Nothing is counted when FollowReferences cannot run, so the older walk
  // may then start afresh (when no tag limit is set: it tags every object).
  // Objects reached again after their visit keep a tag; when there are many,
  // they go now, so that their memory can be handed back when the dump
  // returns. False when the walk stopped at `max_tagged` tags.
  bool walk(jlong limit, jlong* estimate) {
    jlong tagged = 0;
    heap_walk_result_t result = heap_walk_follow(env, jvmti, items, tracked, limit, estimate, &tagged);
    if (result == HEAP_WALK_FAILED && limit < 0) {
      heap_walk_reachable(jvmti, items, tracked);
      tagged = HEAP_CLEAR_AFTER + 1;
    }
    if (tagged > HEAP_CLEAR_AFTER) heap_clear_tags(jvmti);
    return result != HEAP_WALK_OVER_LIMIT && !(result == HEAP_WALK_FAILED && limit >= 0);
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

// The dump inside one JVMTI environment. With a limit (not negative), the walk
// runs only when its estimated native memory, stored in *estimate, is within
// it, and stops, refused, when the tags it holds at once would pass the rest.
// The tags cannot be counted beforehand: how many an object waits with in the
// walk's stack, or keeps after a reach past its visit, depends on the order
// of the walk.
static jobject heap_dump(JNIEnv* env, jvmtiEnv* jvmti, jlong limit, jlong* estimate) {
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

  HeapDump dump(env, jvmti);
  if (!dump.load_classes()) return nullptr;
  if (!dump.allocate_items()) return nullptr;
  dump.tag_classes();
  if (!dump.walk(limit, estimate)) return nullptr;
  bool ranked = dump.rank();
  dump.release_classes();
  if (!ranked) return nullptr;
  return dump.report(entry_class.get(), ctor);
}

// Disposing of the environment frees the tag map's entries, but the C
// allocator keeps freed memory for reuse, and a dump of a large heap frees
// hundreds of megabytes at once: handed back, they leave resident memory
// where it was before the dump.
//
// Not all of it is free when the dump returns: the JVM frees a disposed
// environment's tag table at a later safepoint, and the blocks behind the
// tags' weak handles when its service thread next cleans up, both within a
// few hundred milliseconds. A thread of its own hands those back as well.
#if HAVE_MALLOC_TRIM
static void* heap_trim_later(void*) {
  static const unsigned delays_ms[] = {100, 200, 400};
  for (unsigned ms : delays_ms) {
    struct timespec ts = {0, long(ms) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    malloc_trim(0);
  }
  return nullptr;
}
#endif

static void heap_return_freed_memory() {
#if HAVE_MALLOC_TRIM
  malloc_trim(0);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t t;
  pthread_create(&t, &attr, heap_trim_later, nullptr);
  pthread_attr_destroy(&attr);
#endif
}

// The JVM deletes a disposed environment, with its tag table, at the next
// safepoint; a quiet server may not reach one for a long time. Taking every
// thread's stack (no frames) is a safepoint of its own, and a cheap one.
static void heap_reach_safepoint(JNIEnv* env) {
  jvmtiEnv* jvmti = halverin::lasting_jvmti(env);
  if (jvmti == nullptr) return;
  // The call makes a local reference per thread: a frame of their own drops
  // them at once, and declares them before the next JNI call.
  if (env->PushLocalFrame(HEAP_LOCAL_REFS) != JNI_OK) {
    env->ExceptionClear();
    return;
  }
  jvmtiStackInfo* stacks = nullptr;
  jint count = 0;
  if (jvmti->GetAllStackTraces(0, &stacks, &count) == JVMTI_ERROR_NONE) {
    if (env->EnsureLocalCapacity(count + HEAP_LOCAL_REFS) != JNI_OK) env->ExceptionClear();
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(stacks));
  }
  env->PopLocalFrame(nullptr);
}

static jobject heap_dump_and_release(JNIEnv* env, jlong limit, jlong* estimate) {
  jobject result = nullptr;
  {
    ScopedJvmtiEnv jvmti(env);
    if (!jvmti) return nullptr;
    result = heap_dump(env, jvmti.get(), limit, estimate);
  }
  heap_reach_safepoint(env);
  heap_return_freed_memory();
  return result;
}

JNIEXPORT jobject JNICALL Java_com_quendo_profile_ProHeapDump_nativeHeapDump(JNIEnv* env, jobject) {
  jlong unused = 0;
  return heap_dump_and_release(env, -1, &unused);
}

JNIEXPORT jobject JNICALL Java_com_quendo_profile_ProHeapDump_nativeHeapDumpWithin(JNIEnv* env, jobject,
                                                                                   jlong max_native_bytes,
                                                                                   jlongArray estimate) {
  if (max_native_bytes < 0 || estimate == nullptr || env->GetArrayLength(estimate) < 1) return nullptr;
  jlong bytes = -1;
  jobject result = heap_dump_and_release(env, max_native_bytes, &bytes);
  if (env->ExceptionCheck()) return result;
  env->SetLongArrayRegion(estimate, 0, 1, &bytes);
  return result;
}
