// SPDX-License-Identifier: Apache-2.0
// Ownership of a file given to a named user before the server drops root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "com_quendo_bootjni_JniProcess.h"
#include "jvm.h"

using halverin_test::env;
using halverin_test::take_exception;

namespace {

// Both ids have to match for equality, so a file that got the new user but kept its old group
// still fails the comparison.
struct Owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner& o) const { return uid == o.uid && gid == o.gid; }
};

// Uses stat, which follows symbolic links, so a link reports its target's owner. When stat fails
// the result is the pair of -1 ids, which matches no case below, so a vanished file cannot pass
// for one owned by root (0:0).
Owner owner_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {(uid_t)-1, (gid_t)-1};
  return {st.st_uid, st.st_gid};
}

}  // namespace

TEST(UserOwnership, NativeChownGivesTheFileTheUsersIds) {
  // Setting the start owner with chown and handing a file to another user both need root. The
  // expected 65534:65534 relies on the machine giving those numbers to nobody and its primary
  // group.
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  JNIEnv* e = env();
  std::string dir = testing::TempDir() + "halverin-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0755);
  std::string file = dir + "/halverin-owned";
  std::string link = dir + "/halverin-owned-link";
  std::string too_long(300, 'u');
  struct Case {
    const char* name;
    std::string path;
    const char* user;
    // Applied to the file before the call, so a case does not depend on the owner left by the one
    // before it. Where start and after are equal, the case shows that nothing was changed.
    Owner start;
    jboolean result;
    Owner after;  // of `file`
    std::string exception;
  } cases[] = {
      {"named user gets owner and primary group", file, "nobody", {0, 0}, true, {65534, 65534}, ""},
      {"through a symbolic link the target changes", link, "nobody", {0, 0}, true, {65534, 65534}, ""},
      {"no user: nothing changes", file, nullptr, {1, 1}, true, {1, 1}, ""},
      {"the superuser: no change is made", file, "root", {65534, 65534}, true, {65534, 65534}, ""},
      {"a missing file", dir + "/halverin-missing", "nobody", {0, 0}, false, {0, 0}, ""},
      {"an unknown user", file, "halverin-no-user", {0, 0}, false, {0, 0},
       "java.lang.IllegalArgumentException: setuid 'halverin-no-user' is an unknown <user-name>."},
      {"a name longer than any user name", file, too_long.c_str(), {0, 0}, false, {0, 0},
       "java.lang.IllegalArgumentException: setuid '" + too_long + "' is an unknown <user-name>."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names go first: symlink fails with EEXIST when the link is still there, and a recreated
    // file carries no owner from the last round.
    unlink(file.c_str());
    unlink(link.c_str());
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(chown(file.c_str(), c.start.uid, c.start.gid), 0);
    // The path crosses JNI as raw bytes with its length beside it and no terminator, so the length
    // must count bytes, not characters.
    jbyteArray name = e->NewByteArray((jsize)c.path.size());
    e->SetByteArrayRegion(name, 0, (jsize)c.path.size(), reinterpret_cast<const jbyte*>(c.path.data()));
    jstring user = c.user != nullptr ? e->NewStringUTF(c.user) : nullptr;
    EXPECT_EQ(Java_com_quendo_bootjni_JniProcess_nativeChown(e, nullptr, name, (jint)c.path.size(), user, nullptr),
              c.result);
    // The exception is taken before the next round, because NewByteArray and NewStringUTF may not
    // be called while one is pending.
    EXPECT_EQ(take_exception(e), c.exception);
    // Looks at the file even when the call was given the link: for the symbolic link case
    // 65534:65534 here means the target changed, not just the link.
    EXPECT_TRUE(owner_of(file) == c.after) << owner_of(file).uid << ":" << owner_of(file).gid;
    e->DeleteLocalRef(name);
    if (user != nullptr) e->DeleteLocalRef(user);
  }
  // rmdir removes only an empty directory, so the file and the link have to go before it.
  unlink(file.c_str());
  unlink(link.c_str());
  rmdir(dir.c_str());
}

TEST(UserOwnership, RefusedPathsReturnFalse) {
  JNIEnv* e = env();
  std::string path = testing::TempDir() + "/halverin-path-" + std::to_string(getpid());
  close(open(path.c_str(), O_CREAT | O_WRONLY, 0644));
  // At 9000 bytes the array is longer than 8192, so the case with length 8192 stays inside it and
  // is refused for its length, not for running past the end. The bytes after the path are zero, as
  // in every new Java array.
  jbyteArray big = e->NewByteArray(9000);
  e->SetByteArrayRegion(big, 0, (jsize)path.size(), reinterpret_cast<const jbyte*>(path.data()));
  jstring user = e->NewStringUTF("nobody");
  struct Case {
    const char* name;
    jbyteArray array;
    jint length;
    std::string exception;
  } cases[] = {
      {"null name", nullptr, 4, ""},
      {"length 0", big, 0, ""},
      {"length 8192", big, 8192, ""},
      {"negative length", big, -1, ""},
      {"length past the array", e->NewByteArray(4), 8, "java.lang.ArrayIndexOutOfBoundsException"},
      {"only the first bytes form the path", big, (jint)path.size() - 1, ""},
  };
  // The last case passes one byte less than the path, so a process id of 1234 gives a name ending
  // in 123. The array still holds the full path, and a callee that ignored the length would reach
  // the real file.
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Java_com_quendo_bootjni_JniProcess_nativeChown(e, nullptr, c.array, c.length, user, nullptr));
    // Only the beginning is compared, because the JVM appends its own wording after the class name
    // of the bounds exception.
    EXPECT_EQ(take_exception(e).substr(0, c.exception.size()), c.exception);
  }
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  unlink(path.c_str());
}
