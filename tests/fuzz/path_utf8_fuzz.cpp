// SPDX-License-Identifier: Apache-2.0
// Path bytes as Java text, with the JVM's own decoder as the oracle: an
// embedded JVM decodes every input with new String(bytes, UTF_8), and the
// library's decoder, text it lets through NewStringUTF unchanged, and the
// path string the link and real-path natives return must all give the same
// UTF-16.
// Run with -handle_segv=0 -handle_bus=0 and ASAN_OPTIONS=handle_segv=0: the
// JVM takes those signals for itself.
#include <jni.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "java_utf8.h"
#include "path_string.h"

namespace {

JNIEnv* g_env;
jobject g_utf8;
jclass g_string;
jmethodID g_ctor;

std::vector<jchar> units(jstring s) {
  std::vector<jchar> u((size_t)g_env->GetStringLength(s));
  g_env->GetStringRegion(s, 0, (jsize)u.size(), u.data());
  return u;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  JavaVMOption options[] = {{const_cast<char*>("-Xss1m"), nullptr}, {const_cast<char*>("-Xmx64m"), nullptr},
                            {const_cast<char*>("-XX:+UseSerialGC"), nullptr},
                            {const_cast<char*>("-XX:TieredStopAtLevel=1"), nullptr}};
  JavaVMInitArgs args;
  args.version = JNI_VERSION_1_8;
  args.nOptions = sizeof(options) / sizeof(options[0]);
  args.options = options;
  args.ignoreUnrecognized = JNI_FALSE;
  JavaVM* vm;
  if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&g_env), &args) != JNI_OK) {
    fprintf(stderr, "cannot start the JVM\n");
    abort();
  }
  jclass charsets = g_env->FindClass("java/nio/charset/StandardCharsets");
  jfieldID f = g_env->GetStaticFieldID(charsets, "UTF_8", "Ljava/nio/charset/Charset;");
  g_utf8 = g_env->NewGlobalRef(g_env->GetStaticObjectField(charsets, f));
  g_string = static_cast<jclass>(g_env->NewGlobalRef(g_env->FindClass("java/lang/String")));
  g_ctor = g_env->GetMethodID(g_string, "<init>", "([BLjava/nio/charset/Charset;)V");
  if (g_utf8 == nullptr || g_ctor == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  g_env->PushLocalFrame(8);
  jbyteArray array = g_env->NewByteArray((jsize)size);
  g_env->SetByteArrayRegion(array, 0, (jsize)size, reinterpret_cast<const jbyte*>(data));
  std::vector<jchar> want = units(static_cast<jstring>(g_env->NewObject(g_string, g_ctor, array, g_utf8)));

  // Exact-size input: a read past it is caught.
  unsigned char* bytes = static_cast<unsigned char*>(malloc(size > 0 ? size : 1));
  memcpy(bytes, data, size);
  std::vector<jchar> got(size + 1);
  got.resize(halverin::utf8_decode_java(bytes, size, got.data()));
  if (got != want) {
    fprintf(stderr, "decoding differs from the JVM's\n");
    abort();
  }
  if (halverin::utf8_same_in_modified(bytes, size)) {
    std::string text(reinterpret_cast<const char*>(bytes), size);
    if (units(g_env->NewStringUTF(text.c_str())) != want) {
      fprintf(stderr, "NewStringUTF differs from the JVM's decoding\n");
      abort();
    }
  }
  // What nativeReadLink and nativeRealPath return: a path holds no NUL.
  if (memchr(bytes, 0, size) == nullptr) {
    std::string path(reinterpret_cast<const char*>(bytes), size);
    if (units(halverin::new_path_string(g_env, path.c_str())) != want) {
      fprintf(stderr, "the path string differs from the JVM's decoding\n");
      abort();
    }
  }
  free(bytes);
  g_env->PopLocalFrame(nullptr);
  return 0;
}
