// SPDX-License-Identifier: Apache-2.0
// The CRC-64 paths (the byte-wise table, slicing-by-8, carry-less
// multiplication, ISA-L where it loads, the one the library picks, the
// exported pair) against a bit-at-a-time reference, at every start alignment
// and split point the input chooses, and with the halves taken by different
// paths.
// Input: alignment byte, split byte, 8 bytes of starting value, data.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crc64.h"

namespace {

uint64_t crc64_bitwise(uint64_t crc, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; bit++) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xD800000000000000ull : crc >> 1;
  }
  return crc;
}

}  // namespace

// Says in the log whether the ISA-L comparisons ran or fell back to our own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fprintf(stderr, "crc64 harness: ISA-L %s\n", halverin::crc64_have_isal() ? "loaded" : "not loaded");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 10) return 0;
  size_t align = data[0] % 16;
  uint64_t start;
  memcpy(&start, data + 2, sizeof(start));
  const uint8_t* body = data + 10;
  size_t n = size - 10;
  size_t split = n > 0 ? data[1] % (n + 1) : 0;
  // The data at the chosen misalignment, in a block that ends where it does.
  unsigned char* block = static_cast<unsigned char*>(malloc(align + n + 1));
  unsigned char* p = block + align;
  memcpy(p, body, n);

  uint64_t want = crc64_bitwise(start, p, n);
  if (halverin::crc64_update_bytewise(start, p, n) != want) abort();
  if (halverin::crc64_update_slice8(start, p, n) != want) abort();
  if (halverin::crc64_update_clmul(start, p, n) != want) abort();
  if (halverin::crc64_update_isal(start, p, n) != want) abort();
  if (halverin::crc64_update(start, p, n) != want) abort();
  // Two calls over the halves give the checksum of the whole.
  if (halverin::crc64_update(halverin::crc64_update(start, p, split), p + split, n - split) != want) abort();
  if (halverin::crc64_update_clmul(halverin::crc64_update_slice8(start, p, split), p + split, n - split) != want)
    abort();
  if (halverin::crc64_update_isal(halverin::crc64_update_clmul(start, p, split), p + split, n - split) != want)
    abort();
  if (halverin::crc64_update_bytewise(halverin::crc64_update_isal(start, p, split), p + split, n - split) != want)
    abort();
  if (n <= 0x7fffffff && (uint64_t)crc64_generate_bytes((jlong)start, reinterpret_cast<char*>(p), (int)n) != want)
    abort();
  // The text form stops at its NUL or its limit, whichever comes first.
  p[n] = 0;
  size_t text_len = strnlen(reinterpret_cast<char*>(p), split);
  if ((uint64_t)crc64_generate((jlong)start, reinterpret_cast<char*>(p), (int)split) != crc64_bitwise(start, p, text_len))
    abort();
  free(block);
  return 0;
}
