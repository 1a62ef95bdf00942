// SPDX-License-Identifier: Apache-2.0
// Loaded as an agent into the JUnit JVMs of the sanitizer build. The JVM needs
// the sanitizer runtime preloaded, but programs the tests start (curl, openssl,
// a browser) deadlock at start-up with it preloaded. The agent runs before any
// Java code reads the environment, so it moves the preload aside: children
// start clean, and a test that starts another JVM on our libraries puts it back
// from HALVERIN_ASAN_PRELOAD.
#include <jni.h>
#include <stdlib.h>

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM*, char*, void*) {
  const char* preload = getenv("LD_PRELOAD");
  if (preload != nullptr) {
    setenv("HALVERIN_ASAN_PRELOAD", preload, 1);
    unsetenv("LD_PRELOAD");
  }
  return JNI_OK;
}
