// SPDX-License-Identifier: Apache-2.0
// Unit stack_cache of libhalverin, frame names: the dotted class name and the
// method name of each frame of a new entry, interned once in the cache's
// symbol table, so repeated samples of a known stack touch no JVMTI function.
#include <string.h>

#include "jni_jvmti.h"
#include "stack_cache_internal.h"

namespace {

// A string JVMTI handed out, released on every return path.
class JvmtiChars {
 public:
  explicit JvmtiChars(jvmtiEnv* jvmti) : jvmti_(jvmti), p_(nullptr) {}
  ~JvmtiChars() { jvmti_deallocate(jvmti_, p_); }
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

}  // namespace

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

void fill_stack_entry(JNIEnv* env, jvmtiEnv* jvmti, lru_cache_t* cache, symbol_table_t* symbol_table,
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

void stack_cache_fill_frames(JNIEnv* env, jvmtiEnv* jvmti, lru_cache_t* cache, jvmtiStackInfo* info,
                             cache_item_t* item) {
  for (int j = 0; j < info->frame_count; j++) {
    item->stack[j].method = info->frame_buffer[j].method;
    fill_stack_entry(env, jvmti, cache, cache->symbol_table, info->thread, item, &item->stack[j], j);
  }
}

