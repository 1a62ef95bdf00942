// SPDX-License-Identifier: Apache-2.0
// Unit heap of libhalverin: the per-class summary of the live heap. Here the
// callbacks of its two walks and the names of classes; the dump's walk is set
// up in heap_follow.cpp, the dump and its Java result made in heap_dump.cpp.
#include "heap.h"

#include <string.h>

// ---- the reachable-object walk -------------------------------------------------
// The callbacks of both walks run inside the VM's heap walk with Java threads stalled: they
// may call neither JNI nor JVMTI, so all they do is update accumulators and tags.

static heap_item_t* heap_reached_item(void* user_data, jlong class_tag) {
  return user_data == nullptr ? nullptr : heap_item(*static_cast<const heap_reach_t*>(user_data), class_tag);
}

// Counts an object seen for the first time; true when the caller must tag it.
static bool heap_count(heap_item_t* item, jlong size, const jlong* tag_ptr) {
  if (tag_ptr != nullptr && *tag_ptr != 0) return false;
  heap_count_size(item, size);
  return tag_ptr != nullptr;
}

static void heap_count_root(jlong class_tag, jlong size, jlong* tag_ptr, void* user_data) {
  heap_item_t* item = heap_reached_item(user_data, class_tag);
  if (item != nullptr && heap_count(item, size, tag_ptr)) *tag_ptr = HEAP_VISITED | class_tag;
}

static void heap_charge(const heap_reach_t& reach, jlong cls, jlong size) {
  if (cls != 0 && cls <= reach.class_max) reach.items[cls - 1].child_size += size;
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
static void heap_charge_referrers(const heap_reach_t& reach, jlong class_tag, jlong size, jlong p, jlong g) {
  if (p != class_tag) heap_charge(reach, p, size);
  if (g != class_tag && g != p) heap_charge(reach, g, size);
}

// The tag of an object counted at its first reach through a reference from an
// object tagged `referrer_tag` (0: none), after charging its bytes when its
// class is charged to referrers.
static jlong heap_reached_tag(const heap_reach_t& reach, const heap_item_t* item, jlong class_tag, jlong size,
                              jlong referrer_tag) {
  jlong tag = HEAP_VISITED | class_tag;
  if (referrer_tag == 0 || !item->charge_referrer) return tag;
  // A class object's tag is its bare index, so references from statics and
  // the constant pool charge the class itself.
  jlong r = referrer_tag & ~HEAP_VISITED;
  jlong p = r & HEAP_CLASS_MASK;
  jlong g = (r >> HEAP_REFERRER_SHIFT) & HEAP_CLASS_MASK;
  heap_charge_referrers(reach, class_tag, size, p, g);
  return tag | p << HEAP_REFERRER_SHIFT;
}

jvmtiIterationControl JNICALL heap_object_ref_callback(jvmtiObjectReferenceKind, jlong class_tag, jlong size,
                                                       jlong* tag_ptr, jlong referrer_tag, jint,
                                                       void* user_data) {
  heap_item_t* item = heap_reached_item(user_data, class_tag);
  if (item == nullptr || !heap_count(item, size, tag_ptr)) return JVMTI_ITERATION_CONTINUE;
  *tag_ptr = heap_reached_tag(*static_cast<const heap_reach_t*>(user_data), item, class_tag, size, referrer_tag);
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
    if (heap_item(walk->reach, referrer_class_tag) == nullptr) return false;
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
  heap_charge_referrers(walk->reach, class_tag, size, p, g);
  *tag_ptr = 0;
  walk->tagged -= 1;
  return p;
}

static bool heap_pending(jlong tag) { return tag < 0 && (tag & HEAP_PENDING) != 0; }

// Counts and charges an untagged object at its visit: it came by its class's usual path.
static jlong heap_settle_usual(heap_walk_t* walk, heap_item_t* item, jlong cls, jlong size) {
  const heap_path_t& usual = walk->usual[cls - 1];
  heap_count_size(item, size);
  heap_charge_referrers(walk->reach, cls, size, usual.p, usual.g & ~HEAP_PATH_SET);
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
  heap_item_t* item = heap_item(walk->reach, cls);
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
  heap_item_t* item = heap_item(walk->reach, class_tag);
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
        heap_charge_referrers(walk->reach, class_tag, size, p, g);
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
    heap_charge_referrers(walk->reach, class_tag, size, p, g);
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
  heap_reach_t reach{items, tracked};
  jvmti->IterateOverReachableObjects(heap_root_callback, heap_stack_ref_callback, heap_object_ref_callback, &reach);
}

heap_kind_t heap_kind(const char* signature) {
  if (signature[0] == '[')
    return signature[1] == '[' || signature[1] == 'L' ? HEAP_OBJECT_ARRAY : HEAP_PRIMITIVE_ARRAY;
  if (strcmp(signature, "Ljava/lang/Class;") == 0) return HEAP_CLASS;
  return heap_charges_referrer(signature) ? HEAP_LIBRARY : HEAP_APP;
}
