// SPDX-License-Identifier: Apache-2.0
// CRC-64 with the reflected ISO 3309 polynomial (x^64 + x^4 + x^3 + x + 1),
// no initial or final inversion: the checksum starts from the caller's value.
// The exported pair is used across the library; the rest is internal, declared
// here for the tests and the benchmark that compare the methods.
#pragma once

#include <dirent.h>
#include <jni.h>
#include <stddef.h>
#include <stdint.h>

#include "platform.h"

extern "C" {
// `crc` extended by the bytes of `value` up to its NUL, at most `max_len`.
HALVERIN_API jlong crc64_generate(jlong crc, char* value, int max_len);
// `crc` extended by exactly `length` bytes of `buffer` (none when <= 0).
HALVERIN_API jlong crc64_generate_bytes(jlong crc, char* buffer, int length);
}

namespace halverin {

// Entry i of the byte-wise table: the checksum step of byte i from 0.
uint64_t crc64_table_entry(int i);

// The three ways to compute the same value. crc64_update picks the fastest
// the CPU offers; the others stay callable so tests and benchmarks can hold
// each against the byte-wise reference.
uint64_t crc64_update_bytewise(uint64_t crc, const unsigned char* p, size_t n);
uint64_t crc64_update_slice8(uint64_t crc, const unsigned char* p, size_t n);
// Carry-less multiplication; falls back to slice8 where the CPU lacks it.
uint64_t crc64_update_clmul(uint64_t crc, const unsigned char* p, size_t n);
bool crc64_have_clmul();
// ISA-L's crc64_iso_refl (same polynomial, but it inverts on entry and exit),
// turned to this library's contract; crc64_update_clmul where ISA-L is absent.
// It is looked for once, at first use: libisal.so.2 is optional at run time,
// and builds without ISA-L (and the portable variant) never look.
// HALVERIN_CRC64_ISAL=0 in the environment at that moment keeps it unused.
bool crc64_have_isal();
uint64_t crc64_update_isal(uint64_t crc, const unsigned char* p, size_t n);
// The fastest of the above.
uint64_t crc64_update(uint64_t crc, const unsigned char* p, size_t n);

// `crc` extended by the names of all entries of the open directory, in the
// order the system lists them. The names are gathered in `buf` so that they
// are checksummed in long runs, not one short call per entry.
uint64_t crc64_directory(uint64_t crc, DIR* dir, unsigned char* buf, size_t size);

}  // namespace halverin
