// Unit stack_cache of libhalverin: the sampling profiler's stack-trace cache.
#include "stack_cache.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "jni_util.h"

using halverin::ScopedLocalRef;
using halverin::ScopedUtfChars;

namespace {

// A string JVMTI handed out, released on every return path.
class JvmtiChars {
 public:
  explicit JvmtiChars(jvmtiEnv* jvmti) : jvmti_(jvmti), p_(nullptr) {}
  ~JvmtiChars() { profiler_deallocate(jvmti_, p_); }
  JvmtiChars(const JvmtiChars&) = delete;
  JvmtiChars& operator=(const JvmtiChars&) = delete;

  char** out() { return &p_; }
  const char* get() const { return p_; }

 private:
  jvmtiEnv* jvmti_;
  char* p_;
};

const char kStatementClass[] = "com.quendo.sql.UserStatement";
const char kStatementMethod[] = "execute";
const char kEntryClass[] = "com/quendo/profile/ProProfileEntry";

}  // namespace

// Only method identities enter the hash; locations and thread state do not.
// Unsigned arithmetic gives the 32-bit wrap-around without undefined behaviour.
static int profile_hash_code(jvmtiStackInfo* info) {
  uint32_t h = 37;
  for (int i = 0; i < info->frame_count; i++) {
    auto m = static_cast<int32_t>(reinterpret_cast<uintptr_t>(info->frame_buffer[i].method));
    h = 65521u * h + 137u * static_cast<uint32_t>(m);
    h = 65521u * h + 137u * static_cast<uint32_t>(m >> 16);
  }
  return static_cast<int>(h & 0xFFFF);
}

// Outermost frames differ most often between stacks of one bucket, so the
// comparison starts there.
static int profile_equals(cache_item_t* item, jvmtiStackInfo* info) {
  if (item->frame_count != info->frame_count) return 0;
  for (int i = info->frame_count - 1; i >= 0; i--) {
    if (item->stack[i].method != info->frame_buffer[i].method) return 0;
  }
  return 1;
}

static void segment_unlink(cache_item_t*& head, cache_item_t*& tail, cache_item_t* item) {
  if (item->prev_lru != nullptr) item->prev_lru->next_lru = item->next_lru;
  else head = item->next_lru;
  if (item->next_lru != nullptr) item->next_lru->prev_lru = item->prev_lru;
  else tail = item->prev_lru;
  item->prev_lru = item->next_lru = nullptr;
}

static void segment_push(cache_item_t*& head, cache_item_t*& tail, cache_item_t* item) {
  item->prev_lru = nullptr;
  item->next_lru = head;
  if (head != nullptr) head->prev_lru = item;
  else tail = item;
  head = item;
}

static void bucket_unlink(lru_cache_t* cache, cache_item_t* item) {
  if (item->prev_hash != nullptr) item->prev_hash->next_hash = item->next_hash;
  else cache->buckets[item->bucket] = item->next_hash;
  if (item->next_hash != nullptr) item->next_hash->prev_hash = item->prev_hash;
  item->prev_hash = item->next_hash = nullptr;
}

static void bucket_push(lru_cache_t* cache, cache_item_t* item) {
  cache_item_t*& head = cache->buckets[item->bucket];
  item->prev_hash = nullptr;
  item->next_hash = head;
  if (head != nullptr) head->prev_hash = item;
  head = item;
}

static void release_frames(jvmtiEnv* jvmti, cache_item_t* item) {
  profiler_deallocate(jvmti, item->stack);
  item->stack = nullptr;
}

static void free_push(lru_cache_t* cache, cache_item_t* item) {
  item->prev_lru = nullptr;
  item->next_lru = cache->free_list;
  cache->free_list = item;
}

// Segment 1 keeps about half the capacity for stacks seen once; stacks seen
// repeatedly are evicted only while segment 1 is short of its share.
static void profile_remove_tail(jvmtiEnv* jvmti, lru_cache_t* cache) {
  bool from1 = cache->size1 >= cache->capacity1 ? cache->tail1 != nullptr : cache->tail2 == nullptr;
  cache_item_t* victim = from1 ? cache->tail1 : cache->tail2;
  if (victim == nullptr) return;
  if (from1) {
    cache->size1--;
    segment_unlink(cache->head1, cache->tail1, victim);
  } else {
    cache->size2--;
    segment_unlink(cache->head2, cache->tail2, victim);
  }
  bucket_unlink(cache, victim);
  release_frames(jvmti, victim);
  free_push(cache, victim);
}

// Called after the hit was counted: a count of 2 means the entry was in segment 1.
static void update_lru(lru_cache_t* cache, cache_item_t* item) {
  if (item->count == 2) {
    segment_unlink(cache->head1, cache->tail1, item);
    cache->size1--;
    segment_push(cache->head2, cache->tail2, item);
    cache->size2++;
  } else if (cache->head2 != item) {
    segment_unlink(cache->head2, cache->tail2, item);
    segment_push(cache->head2, cache->tail2, item);
  }
}

// Whether frame `depth` of `thread` still runs `method`.
static bool frame_runs(jvmtiEnv* jvmti, jthread thread, int depth, jmethodID method) {
  jvmtiFrameInfo frame;
  jint count = 0;
  return jvmti->GetStackTrace(thread, depth, 1, &frame, &count) == JVMTI_ERROR_NONE && count == 1 &&
         frame.method == method;
}

// Suspends another thread for its lifetime, where the JVM lets it. Never the
// calling thread (also named by a null thread): that one would wait for a
// resume nobody sends.
class ThreadPause {
 public:
  ThreadPause(JNIEnv* env, jvmtiEnv* jvmti, jthread thread) : jvmti_(jvmti), thread_(thread) {
    jthread self = nullptr;
    if (thread == nullptr || jvmti->GetCurrentThread(&self) != JVMTI_ERROR_NONE) return;
    bool is_self = self == nullptr || env->IsSameObject(self, thread);
    if (self != nullptr) env->DeleteLocalRef(self);
    paused_ = !is_self && jvmti->SuspendThread(thread) == JVMTI_ERROR_NONE;
  }
  ~ThreadPause() {
    if (paused_) jvmti_->ResumeThread(thread_);
  }
  ThreadPause(const ThreadPause&) = delete;
  ThreadPause& operator=(const ThreadPause&) = delete;

 private:
  jvmtiEnv* jvmti_;
  jthread thread_;
  bool paused_ = false;
};

static bool is_string(JNIEnv* env, jobject value) {
  ScopedLocalRef<jclass> string_class(env, env->FindClass("java/lang/String"));
  if (!string_class) {
    env->ExceptionClear();
    return false;
  }
  return env->IsInstanceOf(value, string_class.get()) == JNI_TRUE;
}

// Reads the SQL text (first parameter) of a statement frame of a thread that
// keeps running: the frame is checked before and after the read, and the
// value is used only if the thread stayed in the same method at that depth.
// The capabilities added here end with the environment.
static void fill_arg_value(JNIEnv* env, jvmtiEnv* jvmti, jthread thread, lru_cache_t* cache, cache_item_t* item,
                           stack_item_t* stack, int depth) {
  if (env == nullptr) return;
  jvmtiCapabilities wanted;
  memset(&wanted, 0, sizeof(wanted));
  wanted.can_access_local_variables = 1;
  wanted.can_suspend = 1;
  if (jvmti->AddCapabilities(&wanted) != JVMTI_ERROR_NONE) return;
  jvmtiCapabilities held;
  memset(&held, 0, sizeof(held));
  if (jvmti->GetCapabilities(&held) != JVMTI_ERROR_NONE || !held.can_access_local_variables || !held.can_suspend)
    return;
  jobject value = nullptr;
  jvmtiError err = JVMTI_ERROR_NONE;
  bool same_frame = false;
  {
    // JDK 21 and later read another thread's locals only while that thread
    // is suspended (older JVMs also from a running one); the thread stays
    // suspended just for the three reads below, which take no JNI lock.
    // One that cannot be suspended (a virtual thread without support, one
    // already gone) is read as it runs, as before.
    ThreadPause pause(env, jvmti, thread);
    same_frame = frame_runs(jvmti, thread, depth, stack->method);
    if (same_frame) {
      err = jvmti->GetLocalObject(thread, depth, 1, &value);
      same_frame = frame_runs(jvmti, thread, depth, stack->method);
    }
  }
  ScopedLocalRef<jobject> value_ref(env, value);
  if (!same_frame) {
    item->needs_filling = 1;
    return;
  }
  // Slot 1 may hold another object if the method stored into it; only a
  // String can be read as text.
  if (err != JVMTI_ERROR_NONE || value == nullptr || !is_string(env, value)) return;
  auto text = static_cast<jstring>(value);
  if (env->GetStringUTFLength(text) <= 0) return;
  ScopedUtfChars chars(env, text);
  if (!chars) {
    // Out of memory: the sample goes on without the text, and no exception
    // may stay pending across the JNI calls that follow.
    env->ExceptionClear();
    return;
  }
  stack->arg_string = symbol_table_add(jvmti, cache->symbol_table, chars.c_str());
}

// The dotted class name of signature "Lpkg/Name;" into a 1024-byte buffer:
// at most 1021 characters, longer names are cut, never inside a multi-byte
// character (the name becomes a Java string later).
static void dotted_class_name(const char* signature, char* out) {
  size_t n = strlen(signature);
  if (n > 1023) n = 1023;
  size_t len = n >= 2 ? n - 2 : 0;
  const char* name = signature + 1;
  while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) len--;
  for (size_t i = 0; i < len; i++) out[i] = name[i] == '/' ? '.' : name[i];
  out[len] = '\0';
}

static void fill_stack_entry(JNIEnv* env, jvmtiEnv* jvmti, lru_cache_t* cache, symbol_table_t* symbol_table,
                             jthread thread, cache_item_t* item, stack_item_t* stack, int depth) {
  jclass klass = nullptr;
  if (jvmti->GetMethodDeclaringClass(stack->method, &klass) != JVMTI_ERROR_NONE) return;
  JvmtiChars signature(jvmti);
  jvmtiError err = jvmti->GetClassSignature(klass, signature.out(), nullptr);
  // A local reference per frame would pile up over a whole sample of threads.
  if (klass != nullptr && env != nullptr) env->DeleteLocalRef(klass);
  if (err != JVMTI_ERROR_NONE || signature.get() == nullptr) return;
  char dotted[1024];
  dotted_class_name(signature.get(), dotted);
  stack->class_name = symbol_table_add(jvmti, symbol_table, dotted);

  JvmtiChars method_name(jvmti);
  err = jvmti->GetMethodName(stack->method, method_name.out(), nullptr, nullptr);
  if (err != JVMTI_ERROR_NONE || method_name.get() == nullptr) return;
  stack->method_name = symbol_table_add(jvmti, symbol_table, method_name.get());

  if (stack->class_name != nullptr && stack->method_name != nullptr &&
      strcmp(stack->class_name, kStatementClass) == 0 && strcmp(stack->method_name, kStatementMethod) == 0)
    fill_arg_value(env, jvmti, thread, cache, item, stack, depth);
}

static void fill_frames(JNIEnv* env, jvmtiEnv* jvmti, lru_cache_t* cache, jvmtiStackInfo* info, cache_item_t* item) {
  for (int j = 0; j < info->frame_count; j++) {
    item->stack[j].method = info->frame_buffer[j].method;
    fill_stack_entry(env, jvmti, cache, cache->symbol_table, info->thread, item, &item->stack[j], j);
  }
}

lru_cache_t* profile_create(jvmtiEnv* jvmti, int size) {
  // A cache without entries would have no victim to evict.
  if (jvmti == nullptr || size <= 0) return nullptr;
  auto* cache = static_cast<lru_cache_t*>(profiler_allocate(jvmti, sizeof(lru_cache_t)));
  if (cache == nullptr) return nullptr;
  memset(cache, 0, sizeof(*cache));
  cache->capacity = size;
  cache->capacity1 = size / 2;
  cache->buckets =
      static_cast<cache_item_t**>(profiler_allocate(jvmti, PROFILE_BUCKETS * (jlong)sizeof(cache_item_t*)));
  auto* entries = static_cast<cache_item_t*>(profiler_allocate(jvmti, size * (jlong)sizeof(cache_item_t)));
  // The symbol table comes last: it has no release of its own.
  if (cache->buckets != nullptr && entries != nullptr) cache->symbol_table = symbol_table_create(jvmti);
  if (cache->symbol_table == nullptr) {
    profiler_deallocate(jvmti, entries);
    profiler_deallocate(jvmti, cache->buckets);
    profiler_deallocate(jvmti, cache);
    return nullptr;
  }
  for (int i = 0; i < PROFILE_BUCKETS; i++) cache->buckets[i] = nullptr;
  memset(entries, 0, size * sizeof(cache_item_t));
  for (int i = 0; i < size; i++) free_push(cache, &entries[i]);
  return cache;
}

void profile_add_stack(JNIEnv* jniEnv, jvmtiEnv* jvmti, lru_cache_t* cache, jvmtiStackInfo* info, jlong size) {
  if (jvmti == nullptr || cache == nullptr || info == nullptr || info->frame_count < 0 ||
      (info->frame_count > 0 && info->frame_buffer == nullptr))
    return;
  // Room is made before the lookup, so a full cache evicts on every sample,
  // even one that then matches a cached stack (possibly the victim itself).
  if (cache->free_list == nullptr) profile_remove_tail(jvmti, cache);

  int hash = profile_hash_code(info);
  cache_item_t* item = cache->buckets[hash];
  while (item != nullptr && !profile_equals(item, info)) item = item->next_hash;
  if (item != nullptr) {
    item->count += 1;
    item->size += size;
    update_lru(cache, item);
    if (item->needs_filling) {
      item->needs_filling = 0;
      fill_frames(jniEnv, jvmti, cache, info, item);
    }
    return;
  }

  item = cache->free_list;
  if (item == nullptr) return;
  cache->free_list = item->next_lru;
  memset(item, 0, sizeof(*item));
  item->state = info->state;
  item->frame_count = info->frame_count;
  if (info->frame_count > 0) {
    jlong bytes = info->frame_count * (jlong)sizeof(stack_item_t);
    item->stack = static_cast<stack_item_t*>(profiler_allocate(jvmti, bytes));
    if (item->stack == nullptr) {
      // The sample is dropped; the entry was never linked anywhere else.
      free_push(cache, item);
      return;
    }
    memset(item->stack, 0, static_cast<size_t>(bytes));
  }
  fill_frames(jniEnv, jvmti, cache, info, item);
  item->bucket = hash;
  bucket_push(cache, item);
  segment_push(cache->head1, cache->tail1, item);
  cache->size1++;
  item->count = 1;
  item->size = size;
}

void profile_clear(jvmtiEnv* jvmti, lru_cache_t* cache) {
  if (jvmti == nullptr || cache == nullptr) return;
  cache_item_t* heads[] = {cache->head1, cache->head2};
  for (cache_item_t* head : heads) {
    cache_item_t* next = nullptr;
    for (cache_item_t* item = head; item != nullptr; item = next) {
      next = item->next_lru;
      release_frames(jvmti, item);
      item->prev_hash = item->next_hash = nullptr;
      free_push(cache, item);
    }
  }
  cache->head1 = cache->tail1 = cache->head2 = cache->tail2 = nullptr;
  cache->size1 = cache->size2 = 0;
  for (int i = 0; i < PROFILE_BUCKETS; i++) cache->buckets[i] = nullptr;
}

// Descending count. The full 64-bit counts are compared: a difference of
// truncated counts could overflow and make the order inconsistent.
static int profile_compare(const void* a_obj, const void* b_obj) {
  jlong a = (*static_cast<cache_item_t* const*>(a_obj))->count;
  jlong b = (*static_cast<cache_item_t* const*>(b_obj))->count;
  return (a < b) - (a > b);
}

// Descending weight, for caches whose samples weigh CPU time or bytes.
static int profile_compare_size(const void* a_obj, const void* b_obj) {
  jlong a = (*static_cast<cache_item_t* const*>(a_obj))->size;
  jlong b = (*static_cast<cache_item_t* const*>(b_obj))->size;
  return (a < b) - (a > b);
}

namespace {

// A Java string for an interned name, or null for none; `ok` is false when
// the string could not be made (an exception is then pending).
struct JavaName {
  JavaName(JNIEnv* env, const char* name)
      : ref(env, name != nullptr ? env->NewStringUTF(name) : nullptr), ok(name == nullptr || ref) {}
  ScopedLocalRef<jstring> ref;
  bool ok;
};

}  // namespace

static jobject export_entry(JNIEnv* env, jclass cls, jmethodID ctor, jmethodID add_stack, cache_item_t* item) {
  ScopedLocalRef<jobject> entry(env,
                                env->NewObject(cls, ctor, static_cast<jint>(item->state), item->count, item->size));
  if (!entry || env->ExceptionCheck()) return nullptr;
  for (int j = 0; j < item->frame_count; j++) {
    const stack_item_t& frame = item->stack[j];
    JavaName class_name(env, frame.class_name);
    if (!class_name.ok) return nullptr;
    JavaName method_name(env, frame.method_name);
    if (!method_name.ok) return nullptr;
    JavaName arg_string(env, frame.arg_string);
    if (!arg_string.ok) return nullptr;
    env->CallVoidMethod(entry.get(), add_stack, class_name.ref.get(), method_name.ref.get(), arg_string.ref.get());
    if (env->ExceptionCheck()) return nullptr;
  }
  return entry.release();
}

static jobject display_sorted(JNIEnv* jniEnv, jvmtiEnv* jvmti, lru_cache_t* cache, int max,
                              int (*compare)(const void*, const void*)) {
  if (jniEnv == nullptr || jvmti == nullptr || cache == nullptr) return nullptr;
  int n = cache->size1 + cache->size2;
  if (n <= 0) return nullptr;
  auto* list = static_cast<cache_item_t**>(profiler_allocate(jvmti, n * (jlong)sizeof(cache_item_t*)));
  if (list == nullptr) return nullptr;
  struct ListHolder {
    jvmtiEnv* jvmti;
    cache_item_t** list;
    ~ListHolder() { profiler_deallocate(jvmti, list); }
  } holder{jvmti, list};

  int filled = 0;
  for (int b = 0; b < PROFILE_BUCKETS && filled < n; b++) {
    for (cache_item_t* item = cache->buckets[b]; item != nullptr && filled < n; item = item->next_hash)
      list[filled++] = item;
  }

  ScopedLocalRef<jclass> cls(jniEnv, jniEnv->FindClass(kEntryClass));
  if (!cls) return nullptr;
  jmethodID ctor = jniEnv->GetMethodID(cls.get(), "<init>", "(IJJ)V");
  if (ctor == nullptr) return nullptr;
  jmethodID add_stack =
      jniEnv->GetMethodID(cls.get(), "addStack", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V");
  if (add_stack == nullptr) return nullptr;

  qsort(list, static_cast<size_t>(filled), sizeof(cache_item_t*), compare);
  int k = max < filled ? max : filled;
  if (k < 0) k = 0;
  ScopedLocalRef<jobjectArray> array(jniEnv, jniEnv->NewObjectArray(k, cls.get(), nullptr));
  if (!array) return nullptr;
  for (int i = 0; i < k; i++) {
    ScopedLocalRef<jobject> entry(jniEnv, export_entry(jniEnv, cls.get(), ctor, add_stack, list[i]));
    if (!entry) return nullptr;
    jniEnv->SetObjectArrayElement(array.get(), i, entry.get());
  }
  return array.release();
}

jobject profile_display(JNIEnv* jniEnv, jvmtiEnv* jvmti, lru_cache_t* cache, int max) {
  return display_sorted(jniEnv, jvmti, cache, max, profile_compare);
}

jobject profile_display_weighted(JNIEnv* jniEnv, jvmtiEnv* jvmti, lru_cache_t* cache, int max) {
  return display_sorted(jniEnv, jvmti, cache, max, profile_compare_size);
}
