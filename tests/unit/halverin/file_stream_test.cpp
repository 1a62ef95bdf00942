// SPDX-License-Identifier: Apache-2.0
// File streams and random-access files against real files, directories and pipes.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "com_quendo_jni_JniFileStream.h"
#include "com_quendo_jni_JniRandomAccessFile.h"
#include "file_fixture.h"
#include "jvm.h"

using namespace halverin_test;

namespace {

// The three open helpers pass the path bytes with their true length, since a Java byte array
// carries no terminating zero. The array reference is dropped on return, and an exception raised
// by the call stays pending for the test to collect with take_exception.
jint open_read(const std::string& p) {
  JBytes b(p);
  return Java_com_quendo_jni_JniFileStream_nativeOpenRead(env(), nullptr, b, b.size());
}

jint open_write(const std::string& p, bool append) {
  JBytes b(p);
  return Java_com_quendo_jni_JniFileStream_nativeOpenWrite(env(), nullptr, b, b.size(), append);
}

jint open_random(const std::string& p) {
  JBytes b(p);
  return Java_com_quendo_jni_JniRandomAccessFile_nativeOpen(env(), nullptr, b, b.size());
}

// The tests below expect the number of bytes copied, 0 for a length of zero or less, and -1 at the
// end of the file or on failure.
jint stream_read(jint fd, JBytes& buf, jint offset, jint length) {
  return Java_com_quendo_jni_JniFileStream_nativeRead(env(), nullptr, fd, buf, offset, length);
}

// Success is expected as 1, whatever the number of bytes written, and failure as -1.
jint stream_write(jint fd, JBytes& buf, jint offset, jint length) {
  return Java_com_quendo_jni_JniFileStream_nativeWrite(env(), nullptr, fd, buf, offset, length);
}

// Seeking by 0 from the current place reports the offset without moving it, which shows how far
// the native calls really consumed or wrote.
off_t position(int fd) { return lseek(fd, 0, SEEK_CUR); }

}  // namespace

TEST(FileStream, RefusedPathsReturnFailureWithoutException) {
  TempDir dir;
  write_file(dir / "f", "x");
  std::string p = dir / "f";
  JBytes path(p);
  // The array is longer than both refused lengths, 8192 and 9000, so their refusal comes from the
  // length itself and not from the array's bounds.
  JBytes huge(std::string(9000, 'a'));
  using Opener = std::function<jint(jbyteArray, jint)>;
  // The openers take the length as a separate argument, unlike the helpers above, so that a case
  // can pass one that disagrees with the array.
  struct Opener_ {
    const char* name;
    Opener open;
  } openers[] = {
      {"read",
       [](jbyteArray a, jint n) { return Java_com_quendo_jni_JniFileStream_nativeOpenRead(env(), nullptr, a, n); }},
      {"write", [](jbyteArray a,
                   jint n) { return Java_com_quendo_jni_JniFileStream_nativeOpenWrite(env(), nullptr, a, n, false); }},
      {"random",
       [](jbyteArray a, jint n) { return Java_com_quendo_jni_JniRandomAccessFile_nativeOpen(env(), nullptr, a, n); }},
  };
  struct Arg {
    const char* name;
    jbyteArray array;
    jint length;
  } args[] = {
      {"null name", nullptr, 5},   {"length 0", path, 0},       {"negative length", path, -1},
      {"length 8192", huge, 8192}, {"length 9000", huge, 9000},
  };
  for (const auto& o : openers) {
    for (const auto& a : args) {
      SCOPED_TRACE(std::string(o.name) + ", " + a.name);
      EXPECT_EQ(o.open(a.array, a.length), -1);
      EXPECT_EQ(take_exception(), "");
    }
    // A length beyond the array: the JVM's own exception, and the unfilled
    // buffer never names a file.
    SCOPED_TRACE(o.name);
    EXPECT_EQ(o.open(path, path.size() + 1), -1);
    EXPECT_NE(take_exception().find("ArrayIndexOutOfBoundsException"), std::string::npos);
  }
  // The write opener is called without append, so a refused call that reached this file would have
  // emptied it.
  EXPECT_EQ(read_file(p), "x");
}

TEST(FileStream, OpenForReadingNeedsAnExistingNonDirectory) {
  TempDir dir;
  write_file(dir / "f", "data");
  // A relative link target is resolved from the directory that holds the link, so "f" means the
  // file beside it.
  ASSERT_EQ(symlink("f", (dir / "link").c_str()), 0);
  struct Case {
    std::string path;
    // Linux lets a directory be opened read-only, so for the stream opener the refusal of the last
    // case cannot come from a plain open alone.
    bool opens;
  } cases[] = {{dir / "f", true}, {dir / "link", true}, {dir / "missing", false}, {dir.path(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (bool random : {false, true}) {
      jint fd = random ? open_random(c.path) : open_read(c.path);
      EXPECT_EQ(fd >= 0, c.opens);
      EXPECT_EQ(take_exception(), "");
      if (fd >= 0) {
        // Streams open read-only, random access read-write.
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, random ? O_RDWR : O_RDONLY);
        close(fd);
      }
    }
  }
  // Opening for random access is read-write but must not create the file, so the missing path has
  // to be still missing after both openers.
  EXPECT_EQ(access((dir / "missing").c_str(), F_OK), -1);
}

TEST(FileStream, OpenForWritingRaisesByErrno) {
  TempDir dir;
  write_file(dir / "plain", "p");
  mkdir((dir / "locked").c_str(), 0700);
  // The link points to itself, so resolving it fails with ELOOP, which is the errno 40 in the
  // expected message.
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  struct Case {
    const char* what;
    std::string path;
    bool as_nobody;
    std::string expected;
  } cases[] = {
      {"directory", dir.path(), false, "java.io.IOException: '" + dir.path() + "' is a directory"},
      {"missing parent", dir / "none/f", false,
       "java.io.FileNotFoundException: '" + dir / "none/f" + "' unable to open"},
      {"parent is a file", dir / "plain/f", false,
       "java.io.IOException: '" + dir / "plain/f" + "' parent directory does not exist"},
      {"no permission", dir / "locked/f", true, "java.io.IOException: '" + dir / "locked/f" + "' permission denied"},
      {"link loop", dir / "loop", false, "java.io.IOException: '" + dir / "loop" + "' unknown error (errno=40)."},
      {"bytes that are no text", dir / "n\xff\xfeo/f", false,
       "java.io.FileNotFoundException: '" + dir / "n??o/f" + "' unable to open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    jint fd;
    if (c.as_nobody) {
      // The switch of user lasts for this block, so the checks below and the later cases run with
      // the usual permissions. Without it, root would pass the permission check and the open would
      // succeed.
      AsUser nobody;
      fd = open_write(c.path, false);
    } else {
      fd = open_write(c.path, false);
    }
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(take_exception(), c.expected);
  }
}

TEST(FileStream, OpenForWritingReportsTheDescriptorLimit) {
  TempDir dir;
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // New descriptors take the lowest free number, and that number must be below the limit. With 0
  // to 9 open the loop stops at 10, and a limit of 10 then leaves no number to hand out.
  int lowest_free = 0;
  while (fcntl(lowest_free, F_GETFD) != -1) lowest_free++;
  // With the limit at the lowest free descriptor no new one can be made.
  struct rlimit tight = saved;
  tight.rlim_cur = (rlim_t)lowest_free;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  jint fd = open_write(dir / "f", false);
  // The limit goes back up before anything is checked, because reporting a result or reading the
  // exception may itself need a descriptor.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(take_exception(), "java.io.IOException: too many files open");
}

TEST(FileStream, WriteTruncatesOrAppendsAndCreatesWithMode0664) {
  TempDir dir;
  std::string p = dir / "f";
  // With the usual mask of 022 a requested 0664 would show as 0644, so the mask is cleared to see
  // the mode the native code asks for.
  mode_t old = umask(0);
  JBytes data(std::string("0123456789"));
  for (bool append : {false, true}) {
    SCOPED_TRACE(append ? "append" : "truncate");
    write_file(p, "existing");
    jint fd = open_write(p, append);
    ASSERT_GE(fd, 0);
    // Offset 2 and length 3 select "234" from the digits, which shows that the offset applies to
    // the array and not to the file.
    EXPECT_EQ(stream_write(fd, data, 2, 3), 1);
    close(fd);
    EXPECT_EQ(read_file(p), append ? "existing234" : "234");
  }
  // The mode is checked on a new file, as write_file had already created the other one with 0644.
  // It also shows that append mode creates a missing file.
  jint fd = open_write(dir / "new", true);
  ASSERT_GE(fd, 0);
  close(fd);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
}

TEST(FileStream, ReadServesFullPiecesAndStopsAtTheFirstShortRead) {
  TempDir dir;
  std::string content = pattern(50000);
  write_file(dir / "f", content);
  jint fd = open_read(dir / "f");
  ASSERT_GE(fd, 0);
  // Offset 10 plus 40000 bytes ends exactly at the end of the array.
  JBytes buf(40010);
  // Three reads (16384, 16384, 7232), nothing read ahead.
  EXPECT_EQ(stream_read(fd, buf, 10, 40000), 40000);
  EXPECT_TRUE(same_bytes(buf.str(10, 40000), content.substr(0, 40000)));
  EXPECT_EQ(position(fd), 40000);
  EXPECT_EQ(stream_read(fd, buf, 0, 0), 0);
  EXPECT_EQ(stream_read(fd, buf, 0, -5), 0);
  // Of the 50000 bytes 10000 are left, less than one piece of 16384, so a single short read ends
  // the call. The next call finds the end and gives -1, unlike the 0 for an empty request.
  EXPECT_EQ(stream_read(fd, buf, 0, 40000), 10000);
  EXPECT_TRUE(same_bytes(buf.str(0, 10000), content.substr(40000)));
  EXPECT_EQ(stream_read(fd, buf, 0, 100), -1);
  EXPECT_EQ(stream_read(-1, buf, 0, 100), -1);
  EXPECT_EQ(Java_com_quendo_jni_JniFileStream_nativeRead(env(), nullptr, fd, nullptr, 0, 100), -1);
  EXPECT_EQ(Java_com_quendo_jni_JniFileStream_nativeClose(env(), nullptr, fd), 0);
  EXPECT_EQ(Java_com_quendo_jni_JniFileStream_nativeClose(env(), nullptr, -1), -1);
  EXPECT_EQ(take_exception(), "");
}

TEST(FileStream, PipeReadReturnsWhatTheFirstReadDelivered) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(Java_com_quendo_jni_JniFileStream_nativeAvailable(env(), nullptr, p[0]), 0);
  std::string data = pattern(100, 7);
  ASSERT_EQ(write(p[1], data.data(), data.size()), 100);
  // A hundred bytes are waiting and the answer is 1, so the result is a yes or no and not a byte
  // count.
  EXPECT_EQ(Java_com_quendo_jni_JniFileStream_nativeAvailable(env(), nullptr, p[0]), 1);
  EXPECT_EQ(Java_com_quendo_jni_JniFileStream_nativeAvailable(env(), nullptr, -1), 0);
  // The writer stays open, so a second read would block: the watchdog then
  // closes it, the read sees the end, and the test fails.
  std::atomic<bool> done{false}, released{false};
  std::thread watchdog([&] {
    // The wait is at most about 3 seconds, 300 sleeps of 10 ms, and ends early once the read has
    // returned.
    for (int i = 0; i < 300 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) {
      released = true;
      close(p[1]);
    }
  });
  JBytes buf(16384);
  jint n = stream_read(p[0], buf, 0, 16384);
  done = true;
  // Joining first settles whether the watchdog closed the writing end, so that the last line
  // closes it exactly once.
  watchdog.join();
  EXPECT_FALSE(released) << "a second read was made after the short one";
  EXPECT_EQ(n, 100);
  EXPECT_EQ(buf.str(0, 100), data);
  close(p[0]);
  if (!released) close(p[1]);
}

TEST(FileStream, WriteSendsEveryPieceOrFails) {
  TempDir dir;
  std::string content = pattern(40000, 3);
  JBytes src(content);
  jint fd = open_write(dir / "f", false);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(stream_write(fd, src, 0, 0), 1);
  EXPECT_EQ(stream_write(fd, src, 0, -3), 1);
  EXPECT_EQ(read_file(dir / "f"), "");
  EXPECT_EQ(stream_write(fd, src, 0, 40000), 1);
  EXPECT_EQ(stream_write(-1, src, 0, 10), -1);
  EXPECT_EQ(Java_com_quendo_jni_JniFileStream_nativeWrite(env(), nullptr, fd, nullptr, 0, 10), -1);
  EXPECT_EQ(Java_com_quendo_jni_JniFileStream_nativeFlushToDisk(env(), nullptr, fd), 0);
  EXPECT_EQ(Java_com_quendo_jni_JniFileStream_nativeFlushToDisk(env(), nullptr, -1), -1);
  EXPECT_TRUE(same_bytes(read_file(dir / "f"), content));
  EXPECT_EQ(take_exception(), "");

  // A region running past the array: the first piece is written, the second
  // copy raises and nothing of the unfilled buffer reaches the file.
  JBytes small(pattern(20000, 4));
  // The first piece covers bytes 0 to 16383 of the array. The second would need 13616 more, up to
  // 30000, but the array ends at 20000.
  EXPECT_EQ(stream_write(fd, small, 0, 30000), -1);
  EXPECT_NE(take_exception().find("ArrayIndexOutOfBoundsException"), std::string::npos);
  // The descriptor still stands at 40000 after the earlier write, so the one good piece follows
  // the old content.
  EXPECT_TRUE(same_bytes(read_file(dir / "f"), content + small.str(0, 16384)));
  close(fd);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  // The JVM ignores SIGPIPE, so the write fails with EPIPE.
  EXPECT_EQ(stream_write(p[1], src, 0, 10), -1);
  close(p[1]);
}

TEST(FileStream, ReadIntoRegionOutsideArrayReturnsAtOnce) {
  TempDir dir;
  write_file(dir / "f", pattern(50));
  jint fd = open_read(dir / "f");
  ASSERT_GE(fd, 0);
  JBytes buf(10);
  // The file's 50 bytes placed from index 5 would run past the 10-byte array, so the copy raises
  // and the call must report -1 with the exception pending.
  EXPECT_EQ(stream_read(fd, buf, 5, 100), -1);
  EXPECT_NE(take_exception().find("ArrayIndexOutOfBoundsException"), std::string::npos);
  close(fd);
}

TEST(FileStream, SkipAndSeeksReportTheNewPosition) {
  TempDir dir;
  write_file(dir / "f", pattern(100));
  jint fd = open_read(dir / "f");
  ASSERT_GE(fd, 0);
  JNIEnv* e = env();
  EXPECT_EQ(Java_com_quendo_jni_JniFileStream_nativeSeekStart(e, nullptr, fd, 5), 5);
  EXPECT_EQ(Java_com_quendo_jni_JniFileStream_nativeSkip(e, nullptr, fd, 10), 15);
  // From 15, going back 20 would land at -5. The seek fails and the position stays at 15.
  EXPECT_EQ(Java_com_quendo_jni_JniFileStream_nativeSkip(e, nullptr, fd, -20), -1);
  EXPECT_EQ(Java_com_quendo_jni_JniFileStream_nativeSeekEnd(e, nullptr, fd, -30), 70);
  EXPECT_EQ(position(fd), 70);
  // On a negative descriptor skip answers 0, while both seeks answer -1.
  EXPECT_EQ(Java_com_quendo_jni_JniFileStream_nativeSkip(e, nullptr, -1, 10), 0);
  EXPECT_EQ(Java_com_quendo_jni_JniFileStream_nativeSeekStart(e, nullptr, -1, 10), -1);
  EXPECT_EQ(Java_com_quendo_jni_JniFileStream_nativeSeekEnd(e, nullptr, -1, 10), -1);
  close(fd);
}

TEST(RandomAccessFile, TransfersAtThePositionGiven) {
  TempDir dir;
  std::string content = pattern(30000, 5);
  write_file(dir / "f", content);
  JNIEnv* e = env();
  jint fd = open_random(dir / "f");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Java_com_quendo_jni_JniRandomAccessFile_nativeGetLength(e, nullptr, fd), 30000);
  JBytes buf(20000);
  // From 12000 to the end there are 18000 bytes, fewer than the 19900 asked for, so one full piece
  // of 16384 and a short one of 1616 are expected.
  EXPECT_EQ(Java_com_quendo_jni_JniRandomAccessFile_nativeRead(e, nullptr, fd, 12000, buf, 100, 19900), 18000);
  EXPECT_TRUE(same_bytes(buf.str(100, 18000), content.substr(12000)));
  JBytes patch(std::string("PATCH"));
  // Offset 1 and length 3 pick "ATC", which replaces bytes 7 to 9 and leaves the position at 10.
  EXPECT_EQ(Java_com_quendo_jni_JniRandomAccessFile_nativeWrite(e, nullptr, fd, 7, patch, 1, 3), 1);
  EXPECT_EQ(position(fd), 10);
  // Past the end the file grows, with a hole before the new bytes.
  EXPECT_EQ(Java_com_quendo_jni_JniRandomAccessFile_nativeWrite(e, nullptr, fd, 40000, patch, 0, 5), 1);
  EXPECT_EQ(Java_com_quendo_jni_JniRandomAccessFile_nativeGetLength(e, nullptr, fd), 40005);
  std::string now = read_file(dir / "f");
  EXPECT_EQ(now.substr(0, 12), content.substr(0, 7) + "ATC" + content.substr(10, 2));
  // The file system reads the gap between the old end at 30000 and the write at 40000 as zero
  // bytes.
  EXPECT_TRUE(same_bytes(now.substr(30000, 10000), std::string(10000, '\0')));

  // A negative position fails the seek: nothing is read and the position stays.
  lseek(fd, 3, SEEK_SET);
  EXPECT_EQ(Java_com_quendo_jni_JniRandomAccessFile_nativeRead(e, nullptr, fd, -1, buf, 0, 10), -1);
  EXPECT_EQ(Java_com_quendo_jni_JniRandomAccessFile_nativeWrite(e, nullptr, fd, -1, patch, 0, 5), -1);
  EXPECT_EQ(position(fd), 3);
  // Starting beyond the end at 40005 is a valid seek, so the -1 here comes from the read finding
  // no data.
  EXPECT_EQ(Java_com_quendo_jni_JniRandomAccessFile_nativeRead(e, nullptr, fd, 50000, buf, 0, 10), -1);
  EXPECT_EQ(Java_com_quendo_jni_JniRandomAccessFile_nativeRead(e, nullptr, fd, 0, nullptr, 0, 10), -1);
  EXPECT_EQ(Java_com_quendo_jni_JniRandomAccessFile_nativeRead(e, nullptr, -1, 0, buf, 0, 10), -1);
  EXPECT_EQ(Java_com_quendo_jni_JniRandomAccessFile_nativeWrite(e, nullptr, -1, 0, patch, 0, 5), -1);
  EXPECT_EQ(Java_com_quendo_jni_JniRandomAccessFile_nativeGetLength(e, nullptr, -1), -1);
  EXPECT_EQ(take_exception(), "");

  EXPECT_EQ(Java_com_quendo_jni_JniRandomAccessFile_nativeClose(e, nullptr, fd), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  // A descriptor that is closed (and can never be reused: past the limit).
  int closed = getdtablesize() + 10;
  EXPECT_EQ(Java_com_quendo_jni_JniRandomAccessFile_nativeGetLength(e, nullptr, closed), -1);
  // Closing reports 0 even for a descriptor that is not open, and for -1 as well, where the
  // stream's close gives -1.
  EXPECT_EQ(Java_com_quendo_jni_JniRandomAccessFile_nativeClose(e, nullptr, closed), 0);
  EXPECT_EQ(Java_com_quendo_jni_JniRandomAccessFile_nativeClose(e, nullptr, -1), 0);
}
