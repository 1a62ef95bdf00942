// SPDX-License-Identifier: Apache-2.0
// Real files for the file-system tests: a private temporary directory, path
// byte arrays as Java passes them, and the permission drop that lets a root
// test see EACCES.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <jni.h>
#include <stdlib.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "jvm.h"

namespace halverin_test {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/halverin-files-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr) abort();
    path_ = d;
  }
  ~TempDir() {
    nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
  close(fd);
}

inline std::string read_file(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
  close(fd);
  return out;
}

// Deterministic bytes that differ at every position of a short period.
inline std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = (char)(x >> 16);
  }
  return s;
}

// Equality of two byte strings, reported by size and first difference
// instead of printing kilobytes.
inline ::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at " << i;
}

// A Java byte[] holding `s`, released with the holder.
class JBytes {
 public:
  explicit JBytes(const std::string& s, JNIEnv* e = env()) : e_(e) {
    a_ = e->NewByteArray((jsize)s.size());
    e->SetByteArrayRegion(a_, 0, (jsize)s.size(), reinterpret_cast<const jbyte*>(s.data()));
  }
  explicit JBytes(jsize n, JNIEnv* e = env()) : e_(e) { a_ = e->NewByteArray(n); }
  ~JBytes() { e_->DeleteLocalRef(a_); }
  JBytes(const JBytes&) = delete;
  JBytes& operator=(const JBytes&) = delete;

  jbyteArray get() const { return a_; }
  operator jbyteArray() const { return a_; }
  jint size() const { return e_->GetArrayLength(a_); }
  std::string str(jint offset, jint length) const {
    std::string s((size_t)length, '\0');
    e_->GetByteArrayRegion(a_, offset, length, reinterpret_cast<jbyte*>(&s[0]));
    return s;
  }

 private:
  JNIEnv* e_;
  jbyteArray a_;
};

// While alive, this thread checks file permissions as user `uid` without the
// root capabilities that would override them (the kernel drops them with a
// non-zero file-system uid, for this thread only).
class AsUser {
 public:
  explicit AsUser(uid_t uid = 65534) { setfsuid(uid); }
  ~AsUser() { setfsuid(0); }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
};

// A path of exactly `n` bytes naming `name` inside `dir`, padded with "./".
inline std::string padded_path(const std::string& dir, const std::string& name, size_t n) {
  std::string tail = "/" + name;
  std::string p = dir;
  while (p.size() + tail.size() + 2 <= n) p += "/.";
  while (p.size() + tail.size() < n) p += "/";
  return p + tail;
}

}  // namespace halverin_test
