// SPDX-License-Identifier: Apache-2.0
// Unit agent of libhalverin: the entry the JVM calls when the library is named
// as a JVMTI agent (-agentpath) at start-up.
#include <jni.h>
#include <jvmti.h>
#include <string.h>

#include "jni_jvmti.h"
#include "platform.h"

using halverin::ScopedJvmtiEnv;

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
