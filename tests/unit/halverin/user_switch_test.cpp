// SPDX-License-Identifier: Apache-2.0
// The user switch of the running server and the kernel word of its refusal.
// Only calls that leave the test process's identity alone run here; the group
// change and the switch itself are exercised in a JVM of their own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "com_quendo_util_QuendoUtil.h"
#include "halverin_os.h"
#include "jvm.h"
#include "users.h"

using halverin_test::env;
using halverin_test::take_exception;

namespace {

// Reads three words separated by blanks and returns the third: "Linux version 6.1.0-18-amd64 ..."
// gives "6.1.0-18-amd64". If the file cannot be read the result is empty.
std::string kernel_word_of_this_machine() {
  std::ifstream f("/proc/version");
  std::string linux_word, version_word, word;
  f >> linux_word >> version_word >> word;
  return word;
}

}  // namespace

TEST(UserSwitch, SetUserNativeReturnsTheIdOnlyForTheCurrentUser) {
  JNIEnv* e = env();
  // getpwuid returns a record in static storage that later lookups may overwrite, so the name is
  // copied into a string at once.
  std::string me = getpwuid(getuid())->pw_name;
  // Has to name somebody other than the current user, or the call at the end would be the harmless
  // case of the table: root asks for nobody, everyone else asks for root.
  std::string other = getuid() == 0 ? "nobody" : "root";
  std::string too_long(300, 'r');
  gid_t gid_before = getgid();
  struct Case {
    const char* name;
    const char* user;
    jint result;
    std::string exception;
  } cases[] = {
      {"the user the process runs as", me.c_str(), (jint)getuid(), ""},
      {"no user", nullptr, -1, ""},
      {"a user nobody has", "halverin-no-user", -1, ""},
      {"a name longer than any user name", too_long.c_str(), -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jstring user = c.user != nullptr ? e->NewStringUTF(c.user) : nullptr;
    EXPECT_EQ(Java_com_quendo_util_QuendoUtil_setUserNative(e, nullptr, user, nullptr), c.result);
    EXPECT_EQ(take_exception(e), c.exception);
    if (user != nullptr) e->DeleteLocalRef(user);
  }
  // Checked after the whole table: neither the matching name nor the refused ones may have moved
  // the process to another group or user.
  EXPECT_EQ(getgid(), gid_before);
  EXPECT_EQ(getuid(), getpwnam(me.c_str())->pw_uid);
  if (HALVERIN_PORTABLE_BUILD) return;  // there the switch happens: see the JVM-level test
  jstring user = e->NewStringUTF(other.c_str());
  EXPECT_EQ(Java_com_quendo_util_QuendoUtil_setUserNative(e, nullptr, user, nullptr), -1);
  // The message carries the kernel word of the running machine, so the expected text is put
  // together at run time from the same /proc/version.
  EXPECT_EQ(take_exception(e), "java.io.IOException: Linux " + kernel_word_of_this_machine() +
                                   " does not properly implement setuid for threaded processes, so the <user-name> "
                                   "is not properly available.  Consider using iptables or some other port mapping "
                                   "function to avoid the need for root.");
  EXPECT_EQ(getuid(), getpwnam(me.c_str())->pw_uid);
  e->DeleteLocalRef(user);
}

TEST(UserSwitch, KernelWordIsReadBoundedWithAFallback) {
  std::string dir = testing::TempDir() + "halverin-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0755);
  std::string huge(3000, 'k');
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    // Passed on as the size of the buffer, terminator included. With 8, seven characters of
    // "6.1.0-18-amd64" fit, which gives "6.1.0-1"; with 1024, a word of 3000 letters is cut to
    // 1023.
    size_t size;
    std::string word;
  } cases[] = {
      {"a Linux version line", "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) #1 SMP\n", 1024,
       "6.1.0-18-amd64"},
      {"no file", nullptr, 1024, "2.4.0-unknown"},
      {"another system's text", "FreeBSD 13.2-RELEASE\n", 1024, "2.4.0-unknown"},
      {"an empty file", "", 1024, "2.4.0-unknown"},
      {"no word after the prefix", "Linux version", 1024, "2.4.0-unknown"},
      {"a word longer than the buffer is cut", nullptr, 1024, std::string(1023, 'k')},
      {"a small buffer", "Linux version 6.1.0-18-amd64 x", 8, "6.1.0-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/halverin-version";
    unlink(path.c_str());
    std::string content = c.content != nullptr ? c.content : "";
    // The oversized text is built here, not in the table, and the case is recognised by its
    // expected word of 1023 letters. Its content is nullptr like that of the case without a file,
    // so both tests below are needed to tell them apart.
    if (c.word.size() == 1023) content = "Linux version " + huge + " rest\n";
    // An empty but non-null content still creates a file, which keeps "an empty file" distinct
    // from "no file". The temporary stream closes at the end of the statement, so the text is on
    // disk before it is read.
    if (c.content != nullptr || c.word.size() == 1023) std::ofstream(path) << content;
    char word[1024];
    // With no zero byte left in the buffer, the terminator has to come from the call. Otherwise
    // the comparison would see trailing # characters.
    memset(word, '#', sizeof(word));
    halverin::read_kernel_word(path.c_str(), word, c.size);
    EXPECT_EQ(std::string(word), c.word);
    unlink(path.c_str());
  }
  rmdir(dir.c_str());
}
