// SPDX-License-Identifier: Apache-2.0
// Path operations and file status against real files, links, a FIFO, a
// socket and a device.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "com_quendo_jni_JniFilePathImpl.h"
#include "com_quendo_jni_JniFileStream.h"
#include "file_fixture.h"
#include "jvm.h"

using namespace halverin_test;

namespace {

// Calls the path natives directly from C++ and compares their answers with what the system's own
// calls report. The tests build files in a temporary directory, hand the paths over as Java byte
// arrays through small wrappers, and check the result, the state of the disk and the Java
// exception, where an empty text means that none was raised. File status rests on one shared order
// of twenty values: this table reads the Java object back in that order and expected_values lays
// out the system's struct in the same one, so two vectors can be compared position by position.
const char* const kGetters[20][2] = {
    {"getDev", "()J"},        {"getIno", "()J"},    {"getMode", "()I"},     {"getNlink", "()I"},
    {"getUid", "()I"},        {"getGid", "()I"},    {"getRdev", "()J"},     {"getSize", "()J"},
    {"getBlksize", "()J"},    {"getBlocks", "()J"}, {"getAtime", "()J"},    {"getMtime", "()J"},
    {"getCtime", "()J"},      {"isRegular", "()Z"}, {"isDirectory", "()Z"}, {"isCharacterDevice", "()Z"},
    {"isBlockDevice", "()Z"}, {"isFifo", "()Z"},    {"isLink", "()Z"},      {"isSocket", "()Z"},
};

// The twenty values FileStatus.init received, read back in argument order.
std::vector<int64_t> status_values(jobject status) {
  JNIEnv* e = env();
  jclass cls = e->GetObjectClass(status);
  std::vector<int64_t> v;
  for (const auto& g : kGetters) {
    jmethodID m = e->GetMethodID(cls, g[0], g[1]);
    // The third character of these signatures is the return type, as 'J' in "()J". JNI needs the
    // Call method that matches the declared type; the result is then widened to 64 bits so that
    // longs, ints and booleans fit one vector.
    if (g[1][2] == 'J') v.push_back(e->CallLongMethod(status, m));
    if (g[1][2] == 'I') v.push_back(e->CallIntMethod(status, m));
    if (g[1][2] == 'Z') v.push_back(e->CallBooleanMethod(status, m));
  }
  e->DeleteLocalRef(cls);
  return v;
}

// Must keep the order of kGetters, or the comparison pairs unrelated values. Mode, link count, uid
// and gid go through int32_t because their getters return a Java int: a uid of 4294967295 has to
// be -1 here.
std::vector<int64_t> expected_values(const struct stat& st) {
  mode_t m = st.st_mode;
  return {(int64_t)st.st_dev,
          (int64_t)st.st_ino,
          (int32_t)st.st_mode,
          (int32_t)st.st_nlink,
          (int32_t)st.st_uid,
          (int32_t)st.st_gid,
          (int64_t)st.st_rdev,
          (int64_t)st.st_size,
          (int64_t)st.st_blksize,
          (int64_t)st.st_blocks,
          (int64_t)st.st_atime,
          (int64_t)st.st_mtime,
          (int64_t)st.st_ctime,
          S_ISREG(m),
          S_ISDIR(m),
          S_ISCHR(m),
          S_ISBLK(m),
          S_ISFIFO(m),
          S_ISLNK(m),
          S_ISSOCK(m)};
}

// Returns a local reference that the caller has to delete.
jobject new_status() {
  JNIEnv* e = env();
  jclass cls = e->FindClass("com/quendo/vfs/FileStatus");
  jobject o = e->NewObject(cls, e->GetMethodID(cls, "<init>", "()V"));
  e->DeleteLocalRef(cls);
  return o;
}

jboolean native_stat(jobject status, const std::string& path, bool do_lstat) {
  JBytes b(path);
  return Java_com_quendo_jni_JniFilePathImpl_nativeStat(env(), nullptr, status, b, do_lstat);
}

// The name comes first and the target second, the reverse of symlink(target, name).
jboolean native_link(const std::string& name, const std::string& target, bool hard) {
  JBytes n(name), t(target);
  return Java_com_quendo_jni_JniFilePathImpl_nativeLink(env(), nullptr, n, t, hard);
}

void native_truncate(const std::string& path) {
  JBytes b(path);
  // This native takes the byte count beside the array, unlike nativeStat and nativeLink, so both
  // have to come from the same JBytes.
  Java_com_quendo_jni_JniFilePathImpl_nativeTruncate(env(), nullptr, b, b.size());
}

// Deletes the local reference it is given, so the caller must not use s afterwards. A null string
// becomes the marker "<null>", which keeps it apart from an empty one.
std::u16string java_chars(jstring s) {
  if (s == nullptr) return u"<null>";
  JNIEnv* e = env();
  std::u16string out((size_t)e->GetStringLength(s), u'\0');
  // Copies the UTF-16 units unchanged. The UTF accessors of JNI would give modified UTF-8, and the
  // decoding cases below are about exactly where that differs from UTF-8.
  e->GetStringRegion(s, 0, (jsize)out.size(), reinterpret_cast<jchar*>(&out[0]));
  e->DeleteLocalRef(s);
  return out;
}

std::u16string read_link(const std::string& path) {
  JBytes b(path);
  return java_chars(Java_com_quendo_jni_JniFilePathImpl_nativeReadLink(env(), nullptr, b));
}

std::u16string real_path(const std::string& path) {
  JBytes b(path);
  return java_chars(Java_com_quendo_jni_JniFilePathImpl_nativeRealPath(env(), nullptr, b));
}

// Widens byte by byte, which is right for ASCII text; anything beyond it has to be appended as a
// u"" literal.
std::u16string ascii16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string system_real_path(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? buf : "<none>";
}

}  // namespace

TEST(PathStatus, StatPassesAllTwentyValuesOfStatOrLstat) {
  TempDir dir;
  write_file(dir / "file", pattern(5000));
  // The target is relative, so the link's own size is the 4 bytes of "file", the number expected
  // from lstat at the end.
  ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0640), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", (dir / "sock").c_str());
  // Binding is what creates the socket's entry in the directory; stat can see it without a listen.
  ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
  struct Case {
    std::string path;
    bool do_lstat;
    int type_flag;  // index of the one true type flag
  } cases[] = {
      {dir / "file", false, 13}, {dir.path(), false, 14},   {"/dev/null", false, 15},  {dir / "fifo", true, 17},
      {dir / "link", true, 18},  {dir / "link", false, 13}, {dir / "sock", false, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.do_lstat ? " lstat" : " stat"));
    // A fresh object for each case, so that values left by the previous path cannot satisfy the
    // comparison.
    jobject status = new_status();
    ASSERT_TRUE(native_stat(status, c.path, c.do_lstat));
    EXPECT_EQ(take_exception(), "");
    struct stat st;
    ASSERT_EQ(c.do_lstat ? lstat(c.path.c_str(), &st) : stat(c.path.c_str(), &st), 0);
    std::vector<int64_t> got = status_values(status);
    EXPECT_EQ(got, expected_values(st));
    // Positions 13 to 19 are the boolean getters. For the fifo, position 17 has to be 1 and the
    // other six 0, which ties the result to the kind of file the test created and not just to the
    // system's answer.
    for (int i = 13; i < 20; i++) EXPECT_EQ(got[(size_t)i], i == c.type_flag ? 1 : 0) << kGetters[i][0];
    env()->DeleteLocalRef(status);
  }
  close(sock);

  // A link reports its own size with lstat and its target's with stat.
  jobject status = new_status();
  ASSERT_TRUE(native_stat(status, dir / "link", true));
  EXPECT_EQ(status_values(status)[7], 4);
  // Fills the same object again, so the 5000 at position 7, getSize, also shows that a later call
  // replaces the earlier values.
  ASSERT_TRUE(native_stat(status, dir / "link", false));
  EXPECT_EQ(status_values(status)[7], 5000);
  env()->DeleteLocalRef(status);
}

// Fills the object from /dev/null first, so that a failed call which cleared it or wrote part of
// it would show in the final comparison. A missing file, a path of 8192 bytes, a null path and a
// null status must return false with nothing raised.
TEST(PathStatus, StatFailureLeavesTheStatusUntouched) {
  TempDir dir;
  jobject status = new_status();
  ASSERT_TRUE(native_stat(status, "/dev/null", false));
  std::vector<int64_t> before = status_values(status);
  EXPECT_FALSE(native_stat(status, dir / "missing", false));
  EXPECT_FALSE(native_stat(status, padded_path(dir.path(), "x", 8192), false));
  EXPECT_FALSE(Java_com_quendo_jni_JniFilePathImpl_nativeStat(env(), nullptr, status, nullptr, false));
  JBytes p(dir.path());
  EXPECT_FALSE(Java_com_quendo_jni_JniFilePathImpl_nativeStat(env(), nullptr, nullptr, p, false));
  EXPECT_EQ(take_exception(), "");
  EXPECT_EQ(status_values(status), before);
  env()->DeleteLocalRef(status);
}

// 8191 bytes reach the system (which finds the name too long); 8192 are
// refused before it, silently.
TEST(PathStatus, NamesOf8191BytesAreTriedAnd8192Refused) {
  TempDir dir;
  struct Call {
    const char* name;
    // Hides the different argument lists behind a single path parameter, so the loop can send the
    // same two lengths to the three natives.
    std::function<void(const std::string&)> run;
    std::string raised_8191;  // start of the exception for 8191 bytes
  } calls[] = {
      {"open for writing",
       [](const std::string& p) {
         JBytes b(p);
         Java_com_quendo_jni_JniFileStream_nativeOpenWrite(env(), nullptr, b, b.size(), false);
       },
       "java.io.IOException: '" + dir.path()},
      {"truncate", [](const std::string& p) { native_truncate(p); }, "java.io.IOException: '" + dir.path()},
      {"symbolic link", [](const std::string& p) { native_link(p, "target", false); },
       "java.io.IOException: " + std::string(strerror(ENAMETOOLONG))},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    c.run(padded_path(dir.path(), "f", 8191));
    // Taken before the next call, so that the check for 8192 bytes cannot pick up the exception of
    // the 8191-byte path.
    std::string raised = take_exception();
    // Compares just the beginning, because the first two messages go on with the long padded path.
    EXPECT_EQ(raised.substr(0, c.raised_8191.size()), c.raised_8191);
    c.run(padded_path(dir.path(), "f", 8192));
    EXPECT_EQ(take_exception(), "");
  }
}

TEST(PathStatus, LinksRaiseTheSystemsErrorText) {
  TempDir dir;
  write_file(dir / "file", "content");
  // A symbolic link stores its target as text, so a target that does not exist is no error.
  EXPECT_TRUE(native_link(dir / "dangling", dir / "nowhere", false));
  EXPECT_EQ(read_link(dir / "dangling"), ascii16(dir / "nowhere"));
  EXPECT_TRUE(native_link(dir / "hard", dir / "file", true));
  struct stat st;
  ASSERT_EQ(stat((dir / "file").c_str(), &st), 0);
  // The second name raises the link count from 1 to 2, which a copy of the file would not do.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(read_file(dir / "hard"), "content");
  EXPECT_EQ(take_exception(), "");

  struct Case {
    std::string name, target;
    bool hard;
    // The errno whose text is expected. A hard link needs an existing target, hence ENOENT, while
    // a name already taken gives EEXIST for either sort of link.
    int err;
  } failures[] = {
      {dir / "h2", dir / "nowhere", true, ENOENT},
      {dir / "file", dir / "hard", true, EEXIST},
      {dir / "file", "anything", false, EEXIST},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(native_link(c.name, c.target, c.hard));
    EXPECT_EQ(take_exception(), std::string("java.io.IOException: ") + strerror(c.err));
  }
  JBytes ok(dir / "x");
  // A null target, or a null name below, gives false without an exception, unlike the system
  // errors above.
  EXPECT_FALSE(Java_com_quendo_jni_JniFilePathImpl_nativeLink(env(), nullptr, ok, nullptr, false));
  EXPECT_FALSE(Java_com_quendo_jni_JniFilePathImpl_nativeLink(env(), nullptr, nullptr, ok, false));
  EXPECT_EQ(take_exception(), "");
}

TEST(PathStatus, ReadLinkAndRealPathGiveJavaSafeStrings) {
  TempDir dir;
  write_file(dir / "target", "t");
  // The directory has to exist, because resolving "sub/./../link" goes through it before coming
  // back up.
  mkdir((dir / "sub").c_str(), 0755);
  ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
  EXPECT_EQ(read_link(dir / "link"), u"target");
  // Reading a regular file as a link fails, and the failure comes back as a null string without an
  // exception, the same as for a missing path.
  EXPECT_EQ(read_link(dir / "target"), u"<null>");
  EXPECT_EQ(read_link(dir / "missing"), u"<null>");

  // Through a dot, a dot-dot and a link to the absolute target.
  std::u16string resolved = ascii16(system_real_path(dir.path()) + "/target");
  EXPECT_EQ(real_path(dir / "sub/./../link"), resolved);
  EXPECT_EQ(real_path(dir / "missing"), u"<null>");

  // Link contents are any bytes, and come back as new String(bytes, UTF_8):
  // valid text is kept as it is, a character beyond U+FFFF becomes its
  // surrogate pair, a stray byte U+FFFD.
  struct Case {
    std::string content;
    // Expected UTF-16 text. In the case F0 9F 98 | C0 AF, the three cut-off bytes give one U+FFFD,
    // the bar is kept, and C0 and AF give one U+FFFD each, because C0 cannot begin a valid
    // sequence: four units from six bytes.
    std::u16string want;
  } cases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC", u"caf\u00E9 \u20AC"},
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xF0\x9F\x98\x80!", u"\U0001F600!"},
      {"\xC3\xA9\xE2\x82", u"\u00E9\uFFFD"},  // one U+FFFD for a cut-off sequence
      {"\xF0\x9F\x98|\xC0\xAF", u"\uFFFD|\uFFFD\uFFFD"},
      // Modified UTF-8 is not UTF-8: an encoded surrogate, an over-long NUL
      // and those inside otherwise invalid text decode as Java decodes them.
      {"\xED\xA0\x80x", u"\uFFFDx"},
      {"a\xC0\x80"
       "b",
       u"a\uFFFD\uFFFDb"},
      {"x\xC0\x80\xFF", u"x\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80\xED\xB0\x80", u"\uFFFD\uFFFD"},  // not the same name as F0 90 80 80
      {"\xF0\x90\x80\x80", u"\U00010000"},
      {"\xED\xA0\x80\xFF", u"\uFFFD\uFFFD"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    SCOPED_TRACE(i);
    std::string l = dir / ("l" + std::to_string(i));
    // c_str() passes the whole content because no case holds a real NUL byte; the pair C0 80 is
    // two non-zero bytes.
    ASSERT_EQ(symlink(cases[i].content.c_str(), l.c_str()), 0);
    EXPECT_EQ(read_link(l), cases[i].want);
  }
  // A file name may hold bytes that are not UTF-8. The directory has to be found by its raw bytes,
  // and the replacement appears just in the returned string.
  std::string odd = dir / "d\xFF";
  mkdir(odd.c_str(), 0755);
  EXPECT_EQ(real_path(odd), ascii16(system_real_path(dir.path()) + "/d") + u"\uFFFD");
  EXPECT_EQ(take_exception(), "");
}

TEST(PathStatus, SizeTimeAndKind) {
  TempDir dir;
  JNIEnv* e = env();
  std::string sparse = dir / "sparse";
  write_file(sparse, "");
  // Extends the empty file without writing data. 5 GiB is 5368709120 bytes, and taking away
  // 4294967296 leaves the 1073741824 expected from a 32-bit result.
  ASSERT_EQ(truncate(sparse.c_str(), 5LL << 30), 0);
  write_file(dir / "small", "12345");
  // The second entry is the modification time. Its 999999999 nanoseconds would round up to
  // 1234567891, so the expected 1234567890 shows that the fraction is dropped.
  struct timespec times[2] = {{1234567890, 0}, {1234567890, 999999999}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "small").c_str(), times, 0), 0);
  struct Case {
    std::string path;
    // Here -2 means that the value is not checked, for a size or time the test does not set. -1
    // could not serve, being the real answer for a missing file.
    jint length, mtime;
    bool readable, directory;
  } cases[] = {
      {sparse, 1073741824, -2, true, false},  // the low 32 bits of 5 GiB
      {dir / "small", 5, 1234567890, true, false},
      {dir.path(), -2, -2, true, true},
      {dir / "missing", -1, -1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    JBytes b(c.path);
    if (c.length != -2) {
      EXPECT_EQ(Java_com_quendo_jni_JniFilePathImpl_nativeGetLength(e, nullptr, b, b.size()), c.length);
    }
    if (c.mtime != -2) {
      EXPECT_EQ(Java_com_quendo_jni_JniFilePathImpl_nativeGetLastModified(e, nullptr, b, b.size()), c.mtime);
    }
    EXPECT_EQ(Java_com_quendo_jni_JniFilePathImpl_nativeCanRead(e, nullptr, b), c.readable);
    EXPECT_EQ(Java_com_quendo_jni_JniFilePathImpl_nativeIsDirectory(e, nullptr, b), c.directory);
  }
  EXPECT_EQ(Java_com_quendo_jni_JniFilePathImpl_nativeGetLength(e, nullptr, nullptr, 4), -1);
  EXPECT_FALSE(Java_com_quendo_jni_JniFilePathImpl_nativeCanRead(e, nullptr, nullptr));
  EXPECT_FALSE(Java_com_quendo_jni_JniFilePathImpl_nativeIsDirectory(e, nullptr, nullptr));
  EXPECT_EQ(Java_com_quendo_jni_JniFilePathImpl_nativeIsEnabled(e, nullptr), 1);
  EXPECT_EQ(take_exception(), "");
}

TEST(PathStatus, ChmodAndChangeOwner) {
  TempDir dir;
  JNIEnv* e = env();
  std::string f = dir / "f";
  write_file(f, "x");
  JBytes fb(f), missing(dir / "missing");
  EXPECT_EQ(Java_com_quendo_jni_JniFilePathImpl_nativeChmod(e, nullptr, fb, fb.size(), 0600), 0);
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A missing file gives 0 as well, so the result does not show that a mode was changed; a length
  // of 0 gives -1.
  EXPECT_EQ(Java_com_quendo_jni_JniFilePathImpl_nativeChmod(e, nullptr, missing, missing.size(), 0600), 0);
  EXPECT_EQ(Java_com_quendo_jni_JniFilePathImpl_nativeChmod(e, nullptr, fb, 0, 0600), -1);

  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Copied at once, because getpwnam returns a pointer to storage that a later lookup may
  // overwrite.
  uid_t nobody_uid = nobody->pw_uid;
  struct Case {
    const char* owner;
    jbyteArray path;
    bool changed;
  } cases[] = {
      {"no-such-user-here", fb, false},
      {nullptr, fb, false},
      {"nobody", missing, false},
      {"nobody", fb, true},
  };
  // The successful change comes last, because the refused cases expect the file still to belong to
  // uid 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner ? c.owner : "null owner");
    jstring owner = c.owner ? e->NewStringUTF(c.owner) : nullptr;
    EXPECT_EQ(
        Java_com_quendo_jni_JniFilePathImpl_nativeChangeOwner(e, nullptr, c.path, e->GetArrayLength(c.path), owner),
        c.changed);
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // Both ids start as 0, so the test has to run as root. The group stays 0 even when the owner
    // changes.
    EXPECT_EQ(st.st_uid, c.changed ? nobody_uid : 0u);
    EXPECT_EQ(st.st_gid, 0u);
    if (owner) e->DeleteLocalRef(owner);
  }
  EXPECT_EQ(take_exception(), "");
}

TEST(PathStatus, TruncateEmptiesOrRaisesByErrno) {
  TempDir dir;
  std::string big = dir / "big";
  write_file(big, pattern(1 << 20));
  native_truncate(big);
  EXPECT_EQ(take_exception(), "");
  struct stat st;
  ASSERT_EQ(stat(big.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  write_file(dir / "rootonly", "keep");
  // A link to itself cannot be resolved, so using it fails with ELOOP, which is 40 on Linux and is
  // reported in the "unknown error" form.
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  struct Case {
    const char* what;
    std::string path;
    bool as_nobody;
    // Empty means that nothing may be raised, as for a missing file, which is passed over
    // silently.
    std::string expected;
  } cases[] = {
      {"missing", dir / "missing", false, ""},
      {"directory", dir.path(), false, "java.io.IOException: '" + dir.path() + "' is a directory"},
      {"parent is a file", dir / "big/x", false,
       "java.io.IOException: '" + dir / "big/x" + "' parent directory does not exist"},
      {"no permission", dir / "rootonly", true, "java.io.IOException: '" + dir / "rootonly" + "' permission denied"},
      {"link loop", dir / "loop", false, "java.io.IOException: '" + dir / "loop" + "' unknown error (errno=40)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.as_nobody) {
      // Root passes ordinary permission checks, so this case needs another identity. The guard's
      // block holds nothing but the native call.
      AsUser nobody;
      native_truncate(c.path);
    } else {
      native_truncate(c.path);
    }
    EXPECT_EQ(take_exception(), c.expected);
  }
  // The refused call must not have shortened the file.
  EXPECT_EQ(read_file(dir / "rootonly"), "keep");
  Java_com_quendo_jni_JniFilePathImpl_nativeTruncate(env(), nullptr, nullptr, 3);
  EXPECT_EQ(take_exception(), "");
}
