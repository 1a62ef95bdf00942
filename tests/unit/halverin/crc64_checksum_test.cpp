// SPDX-License-Identifier: Apache-2.0
// CRC-64 of bytes, of files and of directory listings.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "com_quendo_jni_JniFilePathImpl.h"
#include "crc64.h"
#include "file_fixture.h"
#include "jvm.h"

using namespace halverin_test;

namespace {

// The checksum one bit at a time, straight from the reflected polynomial:
// an independent reference for every table-driven method.
uint64_t crc_bitwise(uint64_t crc, const std::string& s) {
  for (unsigned char c : s) {
    crc ^= c;
    for (int k = 0; k < 8; k++) crc = (crc & 1) ? (crc >> 1) ^ 0xD800000000000000ull : crc >> 1;
  }
  return crc;
}

uint64_t generate_bytes(uint64_t crc, const std::string& s) {
  return (uint64_t)crc64_generate_bytes((jlong)crc, const_cast<char*>(s.data()), (int)s.size());
}

jlong native_crc(const std::string& path) {
  JBytes b(path);
  return Java_com_quendo_jni_JniFilePathImpl_nativeCrc64(env(), nullptr, b, b.size());
}

// The names of a directory in the order the system lists them.
std::string listing(const std::string& dir) {
  std::string names;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = readdir(d)) names += e->d_name;
  closedir(d);
  return names;
}

}  // namespace

TEST(Crc64, TableIsTheReflectedIso3309Table) {
  EXPECT_EQ(halverin::crc64_table_entry(1), 0x01B0000000000000ull);
  EXPECT_EQ(halverin::crc64_table_entry(128), 0xD800000000000000ull);
  EXPECT_EQ(halverin::crc64_table_entry(255), 0x9090000000000000ull);
  for (int i = 0; i < 256; i++) ASSERT_EQ(halverin::crc64_table_entry(i), crc_bitwise(0, std::string(1, (char)i))) << i;
}

TEST(Crc64, CheckValues) {
  struct Case {
    std::string text;
    uint64_t crc;
  } cases[] = {
      {"123456789", 0x46A5A9388A5BEFFEull},
      {"abc", 0x58893BB000000000ull},
      {"", 0},
      {"...", 0x3E1E1E2000000000ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(generate_bytes(0, c.text), c.crc);
    EXPECT_EQ((uint64_t)crc64_generate(0, const_cast<char*>(c.text.c_str()), 100), c.crc);
  }
  EXPECT_EQ((jlong)0x46A5A9388A5BEFFEull, 5090661014116757502LL);
}

// Every method, through every entry, over inputs whose values are known from
// outside this library: from 0 the check string gives the fingerprint's fixed
// check value 0x46A5A9388A5BEFFE; from all ones it gives the complement of the
// catalogued CRC-64/GO-ISO check value 0xB90956C775A41001, which also starts
// from all ones but inverts its result. Zeros from 0 stay 0: leading zero
// bytes do not move this fingerprint.
TEST(Crc64, KnownValuesByEveryMethod) {
  const uint64_t ones = ~0ull;
  struct Case {
    const char* what;
    std::string data;
    uint64_t start, want;
  } cases[] = {
      {"empty", "", 0, 0},
      {"empty from ones", "", ones, ones},
      {"one byte", "a", 0, 0x5BB0000000000000ull},
      {"one zero byte from ones", std::string(1, '\0'), ones, 0x906FFFFFFFFFFFFFull},
      {"check string", "123456789", 0, 0x46A5A9388A5BEFFEull},
      {"check string from ones", "123456789", ones, ~0xB90956C775A41001ull},
      {"zeros", std::string(100000, '\0'), 0, 0},
      {"zeros from ones", std::string(100000, '\0'), ones, 0xFD9CFF06BFFDADF7ull},
      {"odd run of zeros from ones", std::string(1000003, '\0'), ones, 0xB8253ECD75D1BC67ull},
      {"0xFF", std::string(100000, '\xff'), 0, 0x3916CAC26E5BB21Full},
      {"0xFF from ones", std::string(100000, '\xff'), ones, 0xC48A35C4D1A61FE8ull},
  };
  using Update = uint64_t (*)(uint64_t, const unsigned char*, size_t);
  const struct {
    const char* name;
    Update fn;
  } methods[] = {
      {"byte-wise", halverin::crc64_update_bytewise}, {"slice8", halverin::crc64_update_slice8},
      {"clmul", halverin::crc64_update_clmul},        {"isal", halverin::crc64_update_isal},
      {"update", halverin::crc64_update},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(c.data.data());
    for (const auto& m : methods) EXPECT_EQ(m.fn(c.start, p, c.data.size()), c.want) << m.name;
    EXPECT_EQ(generate_bytes(c.start, c.data), c.want);
    if (c.data.find('\0') == std::string::npos) {
      EXPECT_EQ((uint64_t)crc64_generate((jlong)c.start, const_cast<char*>(c.data.c_str()), (int)c.data.size() + 1),
                c.want);
    }
  }
  EXPECT_EQ(crc_bitwise(ones, "123456789"), ~0xB90956C775A41001ull);
}

// ISA-L is taken whenever the build knows it and libisal.so.2 loads, unless
// HALVERIN_CRC64_ISAL=0 kept it out; CTest runs these cases both ways, so the
// values above hold with it and without it.
TEST(Crc64, IsaLIsUsedExactlyWhenItCanBe) {
  const char* want = getenv("HALVERIN_CRC64_ISAL");
  bool turned_off = want != nullptr && strcmp(want, "0") == 0;
  bool loads = false;
  if (void* lib = dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL)) {
    loads = dlsym(lib, "crc64_iso_refl") != nullptr;
    dlclose(lib);
  }
#if defined(HALVERIN_ISAL)
  constexpr bool built = true;
#else
  constexpr bool built = false;
#endif
  EXPECT_EQ(halverin::crc64_have_isal(), built && loads && !turned_off)
      << "built " << built << ", loads " << loads << ", turned off " << turned_off;
  GTEST_LOG_(INFO) << "ISA-L " << (halverin::crc64_have_isal() ? "in use" : "not in use");
}

TEST(Crc64, GenerateStopsAtTerminatorOrLimit) {
  char text[] = "123456789abc";
  struct Case {
    jlong start;
    int max_len;
    uint64_t want;
  } cases[] = {
      {0, 9, 0x46A5A9388A5BEFFEull}, {0, 1000, crc_bitwise(0, "123456789abc")}, {77, 0, 77}, {77, -4, 77},
      {5, 3, crc_bitwise(5, "123")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_len);
    EXPECT_EQ((uint64_t)crc64_generate(c.start, text, c.max_len), c.want);
  }
  char with_nul[] = {'a', 'b', 'c', 0, 'x', 'y'};
  EXPECT_EQ((uint64_t)crc64_generate(0, with_nul, 6), 0x58893BB000000000ull);
  EXPECT_EQ((uint64_t)crc64_generate_bytes(9, with_nul, 0), 9u);
  EXPECT_EQ((uint64_t)crc64_generate_bytes(9, with_nul, -1), 9u);
}

// Every method must give the byte-wise value for every length, alignment and
// starting value, including the tails and block boundaries of the fast ones.
TEST(Crc64, FastMethodsMatchTheByteWiseLoop) {
  std::string data = pattern(70000, 11);
  const unsigned char* base = reinterpret_cast<const unsigned char*>(data.data());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; n++) lengths.push_back(n);
  for (size_t n : {383u, 384u, 385u, 1023u, 1024u, 4103u, 8192u, 65536u, 69980u}) lengths.push_back(n);
  const uint64_t starts[] = {0, 0xFFFFFFFFFFFFFFFFull, 0x0123456789ABCDEFull};
  for (size_t offset : {0u, 1u, 7u, 13u}) {
    for (size_t n : lengths) {
      for (uint64_t start : starts) {
        uint64_t want = halverin::crc64_update_bytewise(start, base + offset, n);
        ASSERT_EQ(halverin::crc64_update_slice8(start, base + offset, n), want) << offset << " " << n;
        ASSERT_EQ(halverin::crc64_update_clmul(start, base + offset, n), want) << offset << " " << n;
        ASSERT_EQ(halverin::crc64_update_isal(start, base + offset, n), want) << offset << " " << n;
        ASSERT_EQ(halverin::crc64_update(start, base + offset, n), want) << offset << " " << n;
      }
    }
  }
  EXPECT_EQ(generate_bytes(0, data), crc_bitwise(0, data));
  // Checksums chain: the value of a prefix is the start of the rest.
  EXPECT_EQ(generate_bytes(generate_bytes(0, data.substr(0, 33333)), data.substr(33333)), generate_bytes(0, data));
  if (!halverin::crc64_have_clmul()) GTEST_LOG_(INFO) << "no carry-less multiply here; the slicing fallback ran";
}

// Run alone in a process of its own (CTest's crc64_first_use), the threads
// make the first checksums together, while the fast path is being chosen.
TEST(Crc64, ThreadsChecksumAtOnce) {
  std::string data = pattern(100000, 12);
  uint64_t want = crc_bitwise(0, data);
  std::vector<uint64_t> got(8);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); i++) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      got[i] = generate_bytes(0, data);
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  for (uint64_t g : got) EXPECT_EQ(g, want);
}

TEST(Crc64, FilesChecksumTheirContent) {
  TempDir dir;
  std::string big = pattern(100001, 13);
  write_file(dir / "empty", "");
  write_file(dir / "digits", "123456789");
  write_file(dir / "big", big);
  struct Case {
    std::string path;
    jlong want;
  } cases[] = {
      {dir / "empty", 0},    {dir / "digits", 5090661014116757502LL},       {dir / "big", (jlong)crc_bitwise(0, big)},
      {dir / "missing", -1}, {padded_path(dir.path(), "digits", 8192), -1},
  };
  // Around the sizes where the read buffer changes: the call's own 8 KiB, and
  // the largest heap buffer.
  for (size_t n : {8191u, 8192u, 8193u, 262143u, 262144u, 262145u, 1000000u}) {
    std::string content = pattern(n, (unsigned)(n % 97));
    std::string path = dir / ("sized-" + std::to_string(n));
    write_file(path, content);
    SCOPED_TRACE(n);
    EXPECT_EQ(native_crc(path), (jlong)crc_bitwise(0, content));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 80));
    EXPECT_EQ(native_crc(c.path), c.want);
    EXPECT_EQ(take_exception(), "");
  }
  EXPECT_EQ(Java_com_quendo_jni_JniFilePathImpl_nativeCrc64(env(), nullptr, nullptr, 3), -1);
}

TEST(Crc64, DirectoriesChecksumTheirNamesInListingOrder) {
  TempDir dir;
  std::string d = dir / "d";
  mkdir(d.c_str(), 0755);
  EXPECT_EQ((uint64_t)native_crc(d), 0x3E1E1E2000000000ull);
  write_file(d + "/a", "one");
  write_file(d + "/b", "two");
  mkdir((d + "/sub").c_str(), 0755);
  jlong before = native_crc(d);
  EXPECT_EQ((uint64_t)before, crc_bitwise(0, listing(d)));
  // Content, size and entries of subdirectories do not count; names do.
  write_file(d + "/a", "rewritten with other content");
  write_file(d + "/sub/deeper", "x");
  EXPECT_EQ(native_crc(d), before);
  ASSERT_EQ(rename((d + "/b").c_str(), (d + "/c").c_str()), 0);
  jlong renamed = native_crc(d);
  EXPECT_NE(renamed, before);
  EXPECT_EQ((uint64_t)renamed, crc_bitwise(0, listing(d)));
}

// Names are gathered and checksummed in runs; a listing several times the size
// of the gathering buffer, with names up to the longest the file system
// allows, gives the checksum of all the names joined.
TEST(Crc64, LongListingsChecksumEveryName) {
  TempDir dir;
  std::string d = dir / "many";
  mkdir(d.c_str(), 0755);
  for (int i = 0; i < 400; i++) {
    std::string name = std::to_string(i) + "-" + std::string((size_t)(i * 37) % 250, (char)('a' + i % 26));
    write_file(d + "/" + name, "");
  }
  write_file(d + "/" + std::string(255, 'z'), "");
  std::string names = listing(d);
  ASSERT_GT(names.size(), 6 * 8192u);
  EXPECT_EQ((uint64_t)native_crc(d), crc_bitwise(0, names));
}

// A file cut short by another process while it is checksummed ends the
// checksum early; it must never fault the calling thread, as a mapping of the
// file would once the pages behind it are gone.
TEST(Crc64, FileTruncatedWhileChecksummedEndsEarly) {
  TempDir dir;
  std::string path = dir / "shrinking";
  std::string content = pattern(4u << 20, 5);
  for (int round = 0; round < 20; round++) {
    write_file(path, content);
    std::atomic<bool> started{false};
    std::thread cutter([&] {
      while (!started.load()) std::this_thread::yield();
      EXPECT_EQ(truncate(path.c_str(), 4096 * round), 0);
    });
    started.store(true);
    jlong crc = native_crc(path);
    cutter.join();
    EXPECT_NE(crc, -1);
  }
  EXPECT_EQ(native_crc(path), (jlong)crc_bitwise(0, content.substr(0, 4096 * 19)));
}
