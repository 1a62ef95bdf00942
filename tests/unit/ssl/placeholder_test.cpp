// The TLS runtime copy carries the same helpers as libhalverin.
#include <gtest/gtest.h>

#include "halverin_os.h"
#include "jvm.h"

TEST(SslRuntime, HelpersRaiseOnTheCallingThread) {
  JNIEnv* e = halverin_test::env();
  halverin_throw_exception(e, "com/quendo/config/ConfigException", "bad");
  EXPECT_EQ(halverin_test::take_exception(e), "com.quendo.config.ConfigException: bad");
}
