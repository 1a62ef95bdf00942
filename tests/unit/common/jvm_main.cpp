// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "jni_util.h"
#include "jvm.h"

namespace halverin_test {
JavaVM* g_vm = nullptr;

JavaVM* vm() { return g_vm; }

JNIEnv* env() {
  JNIEnv* e = nullptr;
  // GetEnv fails on a thread not yet attached, such as one a test starts.
  if (g_vm->GetEnv(reinterpret_cast<void**>(&e), JNI_VERSION_1_8) != JNI_OK)
    g_vm->AttachCurrentThread(reinterpret_cast<void**>(&e), nullptr);
  return e;
}

std::string take_exception(JNIEnv* e) {
  jthrowable t = e->ExceptionOccurred();
  if (t == nullptr) return "";
  // Cleared first, because the lookups and calls below must not run with an exception pending.
  e->ExceptionClear();
  jclass tc = e->GetObjectClass(t);
  jclass cc = e->FindClass("java/lang/Class");
  jmethodID get_name = e->GetMethodID(cc, "getName", "()Ljava/lang/String;");
  jmethodID get_msg = e->GetMethodID(e->FindClass("java/lang/Throwable"), "getMessage", "()Ljava/lang/String;");
  auto str = [&](jobject o) {
    if (o == nullptr) return std::string("null");
    const char* c = e->GetStringUTFChars(static_cast<jstring>(o), nullptr);
    std::string s(c);
    e->ReleaseStringUTFChars(static_cast<jstring>(o), c);
    return s;
  };
  std::string r = str(e->CallObjectMethod(tc, get_name)) + ": " + str(e->CallObjectMethod(t, get_msg));
  e->ExceptionClear();
  return r;
}

StderrCapture::StderrCapture() : done_(false) {
  fflush(stderr);
  saved_ = dup(2);
  if (pipe(pipe_) != 0) abort();
  // Lets the read loop in finish() stop at an empty pipe even if a child process still holds the
  // write end.
  fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
  // Nothing drains the pipe before finish(), so a writer blocks once it is full; this asks for 1
  // MiB.
  fcntl(pipe_[0], F_SETPIPE_SZ, 1 << 20);
  dup2(pipe_[1], 2);
}

StderrCapture::~StderrCapture() { finish(); }

std::string StderrCapture::finish() {
  // The destructor also lands here after an explicit finish(), when the descriptors are already
  // closed.
  if (done_) return "";
  done_ = true;
  fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  close(pipe_[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_[0], buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
  close(pipe_[0]);
  return out;
}

}  // namespace halverin_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string cp = std::string("-Djava.class.path=") + HALVERIN_TEST_CLASSPATH;
  std::vector<std::string> opts = {cp, "-Xss2m"};
  // Passed as one option, not split at spaces.
  if (const char* extra = getenv("HALVERIN_TEST_JVM_OPTS")) opts.push_back(extra);
  std::vector<JavaVMOption> options;
  // These pointers refer into opts, which must stay unchanged until the JVM is created.
  for (auto& o : opts) options.push_back(JavaVMOption{const_cast<char*>(o.c_str()), nullptr});
  JavaVMInitArgs args;
  args.version = JNI_VERSION_1_8;
  args.nOptions = (jint)options.size();
  args.options = options.data();
  args.ignoreUnrecognized = JNI_FALSE;
  JNIEnv* e = nullptr;
  JavaVM* jvm = nullptr;
  if (JNI_CreateJavaVM(&jvm, reinterpret_cast<void**>(&e), &args) != JNI_OK) {
    fprintf(stderr, "cannot create the JVM\n");
    return 2;
  }
  halverin_test::g_vm = jvm;
  // The libraries' code is linked in, not loaded by the JVM, so no JNI_OnLoad
  // runs: tell it the JVM as JNI_OnLoad would.
  halverin::remember_vm(jvm);
  return RUN_ALL_TESTS();
}
