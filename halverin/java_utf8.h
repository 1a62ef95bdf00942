// SPDX-License-Identifier: Apache-2.0
// Bytes from the file system as Java text: the exact UTF-16 that
// new String(bytes, UTF_8) gives, including where and how many U+FFFD stand
// for malformed input, and the test for text that NewStringUTF may take as it
// is (modified UTF-8 differs from UTF-8 for NUL, surrogates and characters
// beyond U+FFFF, and accepts some over-long forms).
#pragma once

#include <jni.h>
#include <stddef.h>

namespace halverin {

// The length of the character at `s` (1 to 3 bytes, `len` bytes available)
// when it is well-formed UTF-8 from U+0001 to U+FFFF and no surrogate, so it
// means the same in modified UTF-8; 0 otherwise.
size_t utf8_modified_char(const unsigned char* s, size_t len);

// True when `s` is well-formed UTF-8 of characters from U+0001 to U+FFFF
// without surrogates: the bytes mean the same in modified UTF-8.
bool utf8_same_in_modified(const unsigned char* s, size_t len);

// Decodes `len` bytes as Java's UTF-8 decoder does, replacing malformed input
// with U+FFFD by its rules, into `out`, which needs room for `len` units.
// Returns the number of units written.
size_t utf8_decode_java(const unsigned char* s, size_t len, jchar* out);

}  // namespace halverin
