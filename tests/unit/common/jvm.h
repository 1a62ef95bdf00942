// SPDX-License-Identifier: Apache-2.0
// One embedded JVM per test binary, created before the first test through the
// invocation API on the compiled Java classes, so tests get a real JNIEnv.
#pragma once

#include <jni.h>

#include <string>

namespace halverin_test {

JavaVM* vm();
// The JNIEnv of the calling thread (attached on first use).
JNIEnv* env();

// Takes and clears the pending exception; returns "" when none was pending,
// otherwise "<class name with dots>: <message>".
std::string take_exception(JNIEnv* e = env());

// Captures what the process writes to standard error while alive.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string finish();

 private:
  int saved_;
  int pipe_[2];
  bool done_;
};

}  // namespace halverin_test
