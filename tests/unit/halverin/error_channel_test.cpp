// SPDX-License-Identifier: Apache-2.0
// The one error channel: a range of a Java array moved through a stack
// buffer, the exception a write's result owes its caller, and the capture
// that keeps a raised exception as a reason instead of throwing it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "halverin_os.h"
#include "jni_util.h"
#include "jvm.h"

using halverin_test::env;
using halverin_test::StderrCapture;
using halverin_test::take_exception;

namespace {

// A Java array of `n` bytes holding 0, 1, 2, ...
jbyteArray counting_array(JNIEnv* e, int n) {
  jbyteArray a = e->NewByteArray(n);
  std::vector<jbyte> bytes(n);
  for (int i = 0; i < n; i++) bytes[i] = (jbyte)i;
  e->SetByteArrayRegion(a, 0, n, bytes.data());
  return a;
}

}  // namespace

TEST(ArrayMove, PassesFollowTheReceiversAnswers) {
  JNIEnv* e = env();
  jbyteArray a = counting_array(e, 100);
  struct Case {
    const char* name;
    halverin::ShortPass mode;
    jint offset, length, keep;
    std::vector<int> answers;  // what each pass takes (capped at what it is offered), or a code
    int moved, code;
    std::vector<int> offered;  // sizes offered, pass by pass
  } cases[] = {
      {"whole chunks", halverin::ShortPass::kResume, 0, 100, 0, {32, 32, 32, 32}, 100, 0, {32, 32, 32, 4}},
      {"a short pass resumes at the first byte not taken", halverin::ShortPass::kResume, 10, 40, 0, {5, 32, 32},
       40, 0, {32, 32, 3}},
      {"a short pass ends the move", halverin::ShortPass::kStop, 0, 100, 0, {32, 7}, 39, 0, {32, 32}},
      {"a code ends the move and is kept", halverin::ShortPass::kResume, 0, 100, 0, {32, CONN_RESET}, 32,
       CONN_RESET, {32, 32}},
      {"a pass that takes nothing would never end", halverin::ShortPass::kResume, 0, 100, 0, {0}, 0, CONN_FAIL,
       {32}},
      {"under kStop nothing taken is a full receiver", halverin::ShortPass::kStop, 0, 100, 0, {0}, 0, 0, {32}},
      {"bytes left to the caller", halverin::ShortPass::kResume, 0, 100, 32, {}, 96, 0, {32, 32, 32}},
      {"nothing to move", halverin::ShortPass::kResume, 50, 0, 0, {}, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char chunk[32];
    std::vector<int> offered;
    std::string seen;
    size_t pass = 0;
    halverin::ArrayMove m = halverin::move_array(e, a, c.offset, c.length, chunk, (int)sizeof(chunk), c.mode,
                                                 [&](char* p, int n) {
                                                   offered.push_back(n);
                                                   int r = pass < c.answers.size() ? c.answers[pass] : n;
                                                   pass++;
                                                   if (r > n) r = n;
                                                   if (r > 0) seen.append(p, (size_t)r);
                                                   return r;
                                                 },
                                                 c.keep);
    EXPECT_EQ(m.moved, c.moved);
    EXPECT_EQ(m.code, c.code);
    EXPECT_EQ(offered, c.offered);
    // The bytes taken are the range's, in order, with none repeated or skipped.
    ASSERT_EQ(seen.size(), (size_t)m.moved);
    for (int i = 0; i < m.moved; i++) EXPECT_EQ((unsigned char)seen[i], (unsigned char)(c.offset + i)) << i;
  }
  EXPECT_EQ(take_exception(e), "");
  e->DeleteLocalRef(a);
}

TEST(ArrayMove, ARegionOutsideTheArrayFailsWithTheJvmsException) {
  JNIEnv* e = env();
  jbyteArray a = counting_array(e, 10);
  char chunk[8];
  int calls = 0;
  halverin::ArrayMove m = halverin::move_array(e, a, 4, 20, chunk, (int)sizeof(chunk), halverin::ShortPass::kResume,
                                               [&](char*, int n) {
                                                 calls++;
                                                 return n;
                                               });
  EXPECT_EQ(m.code, CONN_FAIL);
  EXPECT_EQ(m.moved, 0);
  EXPECT_EQ(calls, 0) << "bytes not copied are never offered";
  EXPECT_EQ(take_exception(e).rfind("java.lang.ArrayIndexOutOfBoundsException", 0), 0u);
  e->DeleteLocalRef(a);
}

TEST(WriteResult, OnlyATimeoutOrAGonePeerRaises) {
  JNIEnv* e = env();
  struct Case {
    int code;
    std::string exception;
  } cases[] = {
      {CONN_TIMEOUT, "com.quendo.vfs.ClientDisconnectException: timeout fd=7 errno=11\n"},
      {CONN_RESET, "com.quendo.vfs.ClientDisconnectException: Client disconnect fd=7 errno=11\n"},
      {CONN_FAIL, ""},
      {CONN_INTERRUPT, ""},
      {12, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(halverin::raise_write_result(e, c.code, 7, 11), c.code);
    EXPECT_EQ(take_exception(e), c.exception);
  }
  StderrCapture cap;
  EXPECT_EQ(halverin::raise_write_result(nullptr, CONN_RESET, 7, 32), CONN_RESET);
  EXPECT_EQ(cap.finish(), "") << "without an environment nothing is raised or printed";
}

TEST(ExceptionCapture, KeepsTheFirstRaisedMessageInsteadOfThrowing) {
  JNIEnv* e = env();
  {
    halverin::ExceptionCapture capture;
    EXPECT_EQ(capture.text(), nullptr);
    halverin::ExceptionCapture::note("the peer left");
    EXPECT_STREQ(capture.text(), "the peer left");
    halverin_printf_exception(e, "java/io/IOException", "errno=%d openssl='%s'", 5, "bad record \xc3\xa9");
    halverin_throw_exception(e, "java/lang/IllegalStateException", "second");
    EXPECT_EQ(take_exception(e), "") << "nothing is thrown under a capture";
    EXPECT_STREQ(capture.text(), "errno=5 openssl='bad record ?" "?'") << "a raised message wins over a note";
  }
  // Without a capture everything is as before, and notes go nowhere.
  halverin::ExceptionCapture::note("lost");
  halverin_throw_exception(e, "java/io/IOException", "thrown");
  EXPECT_EQ(take_exception(e), "java.io.IOException: thrown");
  // A capture belongs to its thread: another thread's exception is thrown there.
  halverin::ExceptionCapture capture;
  std::string other;
  std::thread t([&] {
    JNIEnv* te = env();
    halverin_throw_exception(te, "java/io/IOException", "on another thread");
    other = take_exception(te);
  });
  t.join();
  EXPECT_EQ(other, "java.io.IOException: on another thread");
  EXPECT_EQ(capture.text(), nullptr);
}
