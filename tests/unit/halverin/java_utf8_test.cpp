// SPDX-License-Identifier: Apache-2.0
// Path bytes as Java text, held against the JVM's own decoder: for every byte
// string of a dense set, the decoder gives exactly the UTF-16 of
// new String(bytes, UTF_8), and text let through NewStringUTF unchanged comes
// out as the same string.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "java_utf8.h"
#include "jvm.h"

using halverin_test::env;

namespace {

using Units = std::vector<jchar>;
using Bytes = std::vector<unsigned char>;

class JavaDecoder {
 public:
  JavaDecoder() : e_(env()) {
    jclass charsets = e_->FindClass("java/nio/charset/StandardCharsets");
    jfieldID f = e_->GetStaticFieldID(charsets, "UTF_8", "Ljava/nio/charset/Charset;");
    utf8_ = e_->NewGlobalRef(e_->GetStaticObjectField(charsets, f));
    string_ = static_cast<jclass>(e_->NewGlobalRef(e_->FindClass("java/lang/String")));
    ctor_ = e_->GetMethodID(string_, "<init>", "([BLjava/nio/charset/Charset;)V");
  }
  ~JavaDecoder() {
    e_->DeleteGlobalRef(utf8_);
    e_->DeleteGlobalRef(string_);
  }
  // new String(bytes, UTF_8)
  Units decode(const Bytes& b) {
    jbyteArray array = e_->NewByteArray((jsize)b.size());
    e_->SetByteArrayRegion(array, 0, (jsize)b.size(), reinterpret_cast<const jbyte*>(b.data()));
    auto s = static_cast<jstring>(e_->NewObject(string_, ctor_, array, utf8_));
    Units u = units(s);
    e_->DeleteLocalRef(s);
    e_->DeleteLocalRef(array);
    return u;
  }
  Units units(jstring s) {
    Units u((size_t)e_->GetStringLength(s));
    e_->GetStringRegion(s, 0, (jsize)u.size(), u.data());
    return u;
  }
  JNIEnv* jni() { return e_; }

 private:
  JNIEnv* e_;
  jobject utf8_;
  jclass string_;
  jmethodID ctor_;
};

Units ours(const Bytes& b) {
  Units u(b.size() + 1);
  u.resize(halverin::utf8_decode_java(b.data(), b.size(), u.data()));
  return u;
}

std::string hex(const Bytes& b) {
  std::string s;
  char x[4];
  for (unsigned char c : b) {
    snprintf(x, sizeof(x), "%02X ", c);
    s += x;
  }
  return s;
}

// Compares one byte string; false (with a report) on a difference.
bool agrees(JavaDecoder& java, const Bytes& b) {
  Units want = java.decode(b);
  Units got = ours(b);
  if (got != want) {
    ADD_FAILURE() << "decoding differs for " << hex(b);
    return false;
  }
  if (halverin::utf8_same_in_modified(b.data(), b.size())) {
    std::string text(b.begin(), b.end());
    jstring s = java.jni()->NewStringUTF(text.c_str());
    Units plain = java.units(s);
    java.jni()->DeleteLocalRef(s);
    if (plain != want) {
      ADD_FAILURE() << "NewStringUTF differs for " << hex(b);
      return false;
    }
  }
  return true;
}

}  // namespace

TEST(JavaUtf8, FaultCasesDecodeAsJavaDoes) {
  struct Case {
    const char* name;
    Bytes bytes;
    Units units;
    bool same_in_modified;
  } cases[] = {
      {"over-long NUL", {0x61, 0xC0, 0x80, 0x62}, {0x61, 0xFFFD, 0xFFFD, 0x62}, false},
      {"over-long NUL inside invalid text", {0x78, 0xC0, 0x80, 0xFF}, {0x78, 0xFFFD, 0xFFFD, 0xFFFD}, false},
      {"encoded surrogate pair", {0xED, 0xA0, 0x80, 0xED, 0xB0, 0x80}, {0xFFFD, 0xFFFD}, false},
      {"the same character in four bytes", {0xF0, 0x90, 0x80, 0x80}, {0xD800, 0xDC00}, false},
      {"unpaired surrogate before a bad byte", {0xED, 0xA0, 0x80, 0xFF}, {0xFFFD, 0xFFFD}, false},
      {"plain text", {'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC}, {'a', 0xE9, 0x20AC}, true},
      {"NUL", {'a', 0x00, 'b'}, {'a', 0, 'b'}, false},
      {"empty", {}, {}, true},
  };
  JavaDecoder java;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(java.decode(c.bytes), c.units) << "the table itself is Java's result";
    EXPECT_EQ(ours(c.bytes), c.units);
    EXPECT_EQ(halverin::utf8_same_in_modified(c.bytes.data(), c.bytes.size()), c.same_in_modified);
  }
}

// Every string of up to three bytes from a set that reaches each branch of
// the decoder (ASCII, NUL, continuation ranges, every kind of lead byte and
// its limits), four-byte strings from a smaller set, and random strings.
TEST(JavaUtf8, AgreesWithTheJvmOnEveryShortString) {
  const Bytes dense = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                       0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFE, 0xFF};
  const Bytes sparse = {0x41, 0x80, 0x90, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  JavaDecoder java;
  int failures = 0;
  auto check = [&](const Bytes& b) {
    if (failures < 20 && !agrees(java, b)) failures++;
  };
  for (size_t len = 0; len <= 3; len++) {
    size_t total = 1;
    for (size_t k = 0; k < len; k++) total *= dense.size();
    for (size_t n = 0; n < total; n++) {
      Bytes b;
      for (size_t k = 0, v = n; k < len; k++, v /= dense.size()) b.push_back(dense[v % dense.size()]);
      check(b);
    }
  }
  for (size_t n = 0; n < sparse.size() * sparse.size() * sparse.size() * sparse.size(); n++) {
    Bytes b;
    for (size_t k = 0, v = n; k < 4; k++, v /= sparse.size()) b.push_back(sparse[v % sparse.size()]);
    check(b);
  }
  std::mt19937 rng(13);
  for (int n = 0; n < 20000; n++) {
    Bytes b(rng() % 16);
    for (auto& c : b) c = rng() % 3 == 0 ? dense[rng() % dense.size()] : (unsigned char)rng();
    check(b);
  }
  EXPECT_EQ(failures, 0);
}
