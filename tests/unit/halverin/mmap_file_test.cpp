// SPDX-License-Identifier: Apache-2.0
// Memory-mapped files and the shared-memory stubs.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "com_quendo_jni_JniMemoryMappedFile.h"
#include "com_quendo_vfs_JniSharedMemory.h"
#include "file_fixture.h"
#include "jvm.h"

using namespace halverin_test;

namespace {

// Gives the native handle, or 0 when the file could not be mapped.
jlong map_file(const std::string& path, jlong length) {
  JBytes b(path);
  return Java_com_quendo_jni_JniMemoryMappedFile_nativeOpen(env(), nullptr, b, b.size(), length);
}

// Gives the number of bytes copied into buf from offset on, or -1 when the transfer is refused.
// The position counts from the start of the mapping.
jint map_read(jlong h, jlong pos, JBytes& buf, jint offset, jint length) {
  return Java_com_quendo_jni_JniMemoryMappedFile_nativeRead(env(), nullptr, h, pos, buf, offset, length);
}

jint map_write(jlong h, jlong pos, JBytes& buf, jint offset, jint length) {
  return Java_com_quendo_jni_JniMemoryMappedFile_nativeWrite(env(), nullptr, h, pos, buf, offset, length);
}

jint map_close(jlong h) { return Java_com_quendo_jni_JniMemoryMappedFile_nativeClose(env(), nullptr, h); }

// Gives -1 for a path that cannot be examined, so a missing file compares equal before and after a
// failed open.
off_t file_size(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

// The length is a minimum for the file: the empty one grows to 4096, while the one of 10000 bytes
// keeps its size and has only its first 4096 bytes compared.
TEST(MmapFile, OpenMapsAnExistingFileGrowingButNeverShrinkingIt) {
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "long", pattern(10000));
  struct Case {
    std::string path;
    jlong length;
    bool opens;
    off_t size_after;  // when it opens
  } cases[] = {
      {dir / "empty", 4096, true, 4096},
      {dir / "long", 4096, true, 10000},
      {dir / "missing", 4096, false, 0},
      {dir.path(), 4096, false, 0},
      {dir / "long", 0, false, 0},
      {dir / "long", -5, false, 0},
      {padded_path(dir.path(), "long", 8192), 4096, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 80) + " " + std::to_string(c.length));
    off_t before = file_size(c.path);
    jlong h = map_file(c.path, c.length);
    EXPECT_EQ(h != 0, c.opens);
    EXPECT_EQ(take_exception(), "");
    // A refused open must leave the file as it was, so the lengths 0 and -5 may not truncate the
    // long file.
    EXPECT_EQ(file_size(c.path), c.opens ? c.size_after : before);
    if (h != 0) {
      const char* mapped = reinterpret_cast<const char*>(
          (intptr_t)Java_com_quendo_jni_JniMemoryMappedFile_nativeMmapAddress(env(), nullptr, h));
      ASSERT_NE(mapped, nullptr);
      // The mapping has to be read before map_close, because the address is valid only while the
      // file is mapped.
      EXPECT_TRUE(same_bytes(std::string(mapped, 4096), read_file(c.path).substr(0, 4096)));
      EXPECT_EQ(map_close(h), 0);
    }
  }
  EXPECT_EQ(access((dir / "missing").c_str(), F_OK), -1);
  // A null path array gives handle 0 even though the length argument claims four bytes.
  EXPECT_EQ(Java_com_quendo_jni_JniMemoryMappedFile_nativeOpen(env(), nullptr, nullptr, 4, 4096), 0);
}

TEST(MmapFile, TransfersStayInsideTheMapping) {
  TempDir dir;
  std::string content = pattern(4096, 21);
  write_file(dir / "f", content);
  jlong h = map_file(dir / "f", 4096);
  ASSERT_NE(h, 0);
  JBytes buf(200);
  JBytes src(pattern(200, 22));
  // Adding 100 to this passes INT64_MAX by 50. A wrapped sum would be negative and pass a plain
  // test against the mapping's end, so the bound has to be checked without that addition.
  const jlong kHuge = INT64_MAX - 50;  // pos + length would wrap past the bound
  struct Case {
    const char* what;
    jlong pos;
    jint offset, length;
    jint want;
  } cases[] = {
      {"up to the end", 4000, 0, 96, 96},
      {"one past the end", 4000, 0, 97, -1},
      {"nothing", 0, 0, 0, 0},
      {"at the end, nothing", 4096, 0, 0, 0},
      {"past the end", 4097, 0, 0, -1},
      {"negative position", -1, 0, 10, -1},
      {"position near 2^63", kHuge, 0, 100, -1},
      {"negative offset", 0, -1, 10, -1},
      {"negative length", 0, 0, -1, -1},
  };
  // Each case runs as a read and then as a write with the same numbers. Reads fill buf and writes
  // take from src, so the source pattern stays unchanged throughout the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(map_read(h, c.pos, buf, c.offset, c.length), c.want);
    EXPECT_EQ(map_write(h, c.pos, src, c.offset, c.length), c.want);
    EXPECT_EQ(take_exception(), "");
  }
  // Refused transfers touched nothing; the accepted one wrote at 4000.
  std::string expect = content.substr(0, 4000) + src.str(0, 96);
  // This pointer looks straight into the mapping, so later checks see the effect of each write
  // without another read. It must not be used after map_close.
  const char* mapped = reinterpret_cast<const char*>(
      (intptr_t)Java_com_quendo_jni_JniMemoryMappedFile_nativeMmapAddress(env(), nullptr, h));
  EXPECT_TRUE(same_bytes(std::string(mapped, 4096), expect));
  // The range crosses the edge of the accepted write: ten original bytes from 3990, then 90
  // written ones. They land at offset 50 of the buffer, which tests both offsets at once.
  EXPECT_EQ(map_read(h, 3990, buf, 50, 100), 100);
  EXPECT_TRUE(same_bytes(buf.str(50, 100), expect.substr(3990, 100)));
  EXPECT_EQ(Java_com_quendo_jni_JniMemoryMappedFile_nativeRead(env(), nullptr, h, 0, nullptr, 0, 1), -1);
  EXPECT_EQ(Java_com_quendo_jni_JniMemoryMappedFile_nativeWrite(env(), nullptr, h, 0, nullptr, 0, 1), -1);

  // A region outside the Java array: the JVM's exception, nothing copied.
  EXPECT_EQ(map_write(h, 0, src, 150, 100), -1);
  EXPECT_NE(take_exception().find("ArrayIndexOutOfBoundsException"), std::string::npos);
  EXPECT_EQ(std::string(mapped, 4), content.substr(0, 4));
  EXPECT_EQ(map_read(h, 0, buf, 150, 100), -1);
  EXPECT_NE(take_exception().find("ArrayIndexOutOfBoundsException"), std::string::npos);
  EXPECT_EQ(map_close(h), 0);
}

TEST(MmapFile, WrittenBytesAreInTheFileAfterFlushAndClose) {
  TempDir dir;
  std::string p = dir / "f";
  write_file(p, "");
  jlong h = map_file(p, 8192);
  ASSERT_NE(h, 0);
  std::string data = pattern(3000, 23);
  JBytes src(data);
  // Bytes 5000 to 7999 lie wholly in the part added when the empty file grew to 8192.
  EXPECT_EQ(map_write(h, 5000, src, 0, 3000), 3000);
  EXPECT_EQ(Java_com_quendo_jni_JniMemoryMappedFile_nativeFlushToDisk(env(), nullptr, h), 1);
  EXPECT_EQ(map_close(h), 0);
  // The file is read through the file system after the unmapping, so the result does not depend on
  // the mapped view. The untouched bytes before 5000 must read as zeros.
  std::string now = read_file(p);
  ASSERT_EQ(now.size(), 8192u);
  EXPECT_TRUE(same_bytes(now.substr(5000, 3000), data));
  EXPECT_TRUE(same_bytes(now.substr(0, 5000), std::string(5000, '\0')));
}

// The failure value differs by method: the address and close calls give 0 for a null handle, the
// transfers and the flush give -1. For close this is the same 0 as on success, so closing a null
// handle is harmless.
TEST(MmapFile, NullHandleAndSharedMemoryGiveTheirFailureValues) {
  JNIEnv* e = env();
  JBytes buf(10);
  EXPECT_EQ(Java_com_quendo_jni_JniMemoryMappedFile_nativeMmapAddress(e, nullptr, 0), 0);
  EXPECT_EQ(map_read(0, 0, buf, 0, 1), -1);
  EXPECT_EQ(map_write(0, 0, buf, 0, 1), -1);
  EXPECT_EQ(Java_com_quendo_jni_JniMemoryMappedFile_nativeFlushToDisk(e, nullptr, 0), -1);
  EXPECT_EQ(map_close(0), 0);
  // The shared-memory calls give -1 for every argument tried here, zero and negative ones
  // included.
  for (jlong arg : {0L, 1L, -1L, 123456789L}) {
    EXPECT_EQ(Java_com_quendo_vfs_JniSharedMemory_nativeOpen(e, nullptr, arg, 4096), -1);
    EXPECT_EQ(Java_com_quendo_vfs_JniSharedMemory_nativeClose(e, nullptr, arg, 4096), -1);
  }
  // One check at the end is enough, because an exception raised by any call above would still be
  // pending.
  EXPECT_EQ(take_exception(), "");
}
