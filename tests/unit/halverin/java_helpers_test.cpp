// SPDX-License-Identifier: Apache-2.0
// The JNI helpers: where a message goes, and the bounded string copy.
#include <gtest/gtest.h>

#include <string>

#include "halverin_os.h"
#include "jvm.h"

using halverin_test::env;
using halverin_test::StderrCapture;
using halverin_test::take_exception;

// An exception stays pending on the thread until it is taken, so the first must be collected
// before the second is raised. The formatted message keeps its trailing newline, which shows that
// the text is passed on unaltered.
TEST(JavaHelpers, ThrowRaisesNamedClassWithExactMessage) {
  JNIEnv* e = env();
  halverin_throw_exception(e, "java/io/IOException", "plain text");
  EXPECT_EQ(take_exception(e), "java.io.IOException: plain text");
  halverin_printf_exception(e, "com/quendo/vfs/ClientDisconnectException", "timeout fd=%d errno=%d\n", 7, 11);
  EXPECT_EQ(take_exception(e), "com.quendo.vfs.ClientDisconnectException: timeout fd=7 errno=11\n");
}

TEST(JavaHelpers, MessageGoesToStderrWhenItCannotBeRaised) {
  JNIEnv* e = env();
  struct Case {
    const char* name;
    bool null_env;
    bool pending_first;
    const char* cls;
    std::string expected_pending;
  } cases[] = {
      {"null env", true, false, "java/io/IOException", ""},
      {"exception already pending", false, true, "java/io/IOException", "java.lang.IllegalStateException: first"},
      {"missing class", false, false, "com/quendo/NoSuchClass", "java.lang.NoClassDefFoundError: com/quendo/NoSuchClass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Raised before the capture starts, so that the captured text can only come from the call
    // under test.
    if (c.pending_first) halverin_throw_exception(e, "java/lang/IllegalStateException", "first");
    StderrCapture cap;
    halverin_printf_exception(c.null_env ? nullptr : e, c.cls, "lost %d", 42);
    EXPECT_EQ(cap.finish(), "lost 42\n");
    // The pending exception must survive the fallback to stderr. With a null env nothing is
    // pending, and for the missing class it is the JVM's own lookup error that remains.
    EXPECT_EQ(take_exception(e), c.expected_pending);
  }
}

// Of 20000 characters the first 8191 arrive, and the cut is silent: the exception is still raised
// with its class intact.
TEST(JavaHelpers, LongFormattedMessageIsCutAt8191) {
  JNIEnv* e = env();
  std::string big(20000, 'x');
  halverin_printf_exception(e, "java/io/IOException", "%s", big.c_str());
  std::string got = take_exception(e);
  EXPECT_EQ(got, "java.io.IOException: " + std::string(8191, 'x'));
}

TEST(JavaHelpers, GetUtfCutsAtBufferEnd) {
  JNIEnv* e = env();
  jstring s = e->NewStringUTF("abcdefghij");
  char buf[6];
  // The filler makes the terminator visible: a size of 6 has to give five characters and a zero in
  // buf[5].
  memset(buf, '#', sizeof(buf));
  EXPECT_EQ(halverin_get_utf(e, s, buf, sizeof(buf)), buf);
  EXPECT_STREQ(buf, "abcde");
  char big[32];
  memset(big, '#', sizeof(big));
  halverin_get_utf(e, s, big, sizeof(big));
  EXPECT_STREQ(big, "abcdefghij");
  // The text ends at big[10], so a zero here instead of '#' shows that the last byte is written
  // even when the string is short.
  EXPECT_EQ(big[31], 0);
  e->DeleteLocalRef(s);
}

TEST(JavaHelpers, ByteRegionOutsideArrayLeavesJvmExceptionPending) {
  JNIEnv* e = env();
  jbyteArray a = e->NewByteArray(4);
  char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(halverin_set_byte_array_region(e, a, 0, 4, data), 1);
  char back[4] = {};
  EXPECT_EQ(halverin_get_byte_array_region(e, a, 1, 3, back), 1);
  EXPECT_EQ(std::string(back, 3), std::string("\2\3\4", 3));
  // Bytes 2 to 9 do not fit in an array of 4, yet the result is still 1. The return value does not
  // report a range error; only the pending exception does.
  EXPECT_EQ(halverin_set_byte_array_region(e, a, 2, 8, data), 1);
  EXPECT_NE(take_exception(e).find("ArrayIndexOutOfBoundsException"), std::string::npos);
  e->DeleteLocalRef(a);
}
