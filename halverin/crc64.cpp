// CRC-64 with the reflected ISO 3309 polynomial: the byte-wise table, the
// slicing-by-8 and carry-less multiplication fast paths, and the checksums of
// files and directory listings.
#include "crc64.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "com_quendo_jni_JniFilePathImpl.h"
#include "file_io.h"

namespace halverin {

namespace {

constexpr uint64_t kCrcPoly = 0xD800000000000000ull;

struct CrcTables {
  // t[k][b]: the checksum of byte b followed by k zero bytes, from 0.
  uint64_t t[8][256];
};

// Built by the compiler: no first-use set-up, so no thread can ever see a
// half-filled table.
constexpr CrcTables make_crc_tables() {
  CrcTables r{};
  for (int i = 0; i < 256; i++) {
    uint64_t v = (uint64_t)i;
    for (int k = 0; k < 8; k++) v = (v & 1) ? (v >> 1) ^ kCrcPoly : v >> 1;
    r.t[0][i] = v;
  }
  for (int k = 1; k < 8; k++)
    for (int i = 0; i < 256; i++) r.t[k][i] = (r.t[k - 1][i] >> 8) ^ r.t[0][r.t[k - 1][i] & 0xFF];
  return r;
}

constexpr CrcTables kCrc = make_crc_tables();

static_assert(kCrc.t[0][1] == 0x01B0000000000000ull && kCrc.t[0][128] == 0xD800000000000000ull &&
                  kCrc.t[0][255] == 0x9090000000000000ull,
              "byte-wise table of the reflected ISO 3309 polynomial");

inline uint64_t crc_step(uint64_t crc, unsigned char b) { return (crc >> 8) ^ kCrc.t[0][(crc ^ b) & 0xFF]; }

#if defined(__x86_64__)
// Folding constants for carry-less multiplication. In the reflected bit order
// a 64-bit lane A stands for a polynomial of degree < 64 and the product of
// two lanes comes out multiplied by x, so folding a 128-bit block d bits
// forward multiplies its first half by x^(d+63) mod P and its second half by
// x^(d-1) mod P.
constexpr uint64_t xpow_mod_p(unsigned n) {
  uint64_t v = 1;
  for (unsigned i = 0; i < n; i++) v = (v << 1) ^ ((v >> 63) ? 0x1Bull : 0);
  return v;
}

constexpr uint64_t reflect64(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 64; i++, v >>= 1) r = (r << 1) | (v & 1);
  return r;
}

constexpr uint64_t fold_first(unsigned d) { return reflect64(xpow_mod_p(d + 63)); }
constexpr uint64_t fold_second(unsigned d) { return reflect64(xpow_mod_p(d - 1)); }

constexpr int kLanes = 8;
constexpr size_t kBlock = 16 * kLanes;

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  __m128i a = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i b = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(a, b), next);
}

__attribute__((target("pclmul,sse2"))) uint64_t crc_clmul(uint64_t crc, const unsigned char* p, size_t n) {
  const __m128i k_block = _mm_set_epi64x((long long)fold_second(128 * kLanes), (long long)fold_first(128 * kLanes));
  const __m128i k_lane = _mm_set_epi64x((long long)fold_second(128), (long long)fold_first(128));
  // The lanes must live in registers: the loops over them are unrolled.
  __m128i x[kLanes];
#pragma GCC unroll 8
  for (int i = 0; i < kLanes; i++) x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
  // The checksum so far is the same as these first 8 bytes xored with it,
  // checksummed from 0.
  x[0] = _mm_xor_si128(x[0], _mm_cvtsi64_si128((long long)crc));
  p += kBlock;
  n -= kBlock;
  for (; n >= kBlock; p += kBlock, n -= kBlock) {
#pragma GCC unroll 8
    for (int i = 0; i < kLanes; i++)
      x[i] = fold(x[i], k_block, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)));
  }
  __m128i acc = x[0];
#pragma GCC unroll 8
  for (int i = 1; i < kLanes; i++) acc = fold(acc, k_lane, x[i]);
  for (; n >= 16; p += 16, n -= 16) acc = fold(acc, k_lane, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  // The 16 folded bytes have the checksum of everything folded into them.
  unsigned char rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), acc);
  return crc64_update_slice8(crc64_update_slice8(0, rest, sizeof(rest)), p, n);
}
#endif

}  // namespace

uint64_t crc64_table_entry(int i) { return kCrc.t[0][i & 0xFF]; }

uint64_t crc64_update_bytewise(uint64_t crc, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; i++) crc = crc_step(crc, p[i]);
  return crc;
}

uint64_t crc64_update_slice8(uint64_t crc, const unsigned char* p, size_t n) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const auto& t = kCrc.t;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    memcpy(&w, p, sizeof(w));
    crc ^= w;
    crc = t[7][crc & 0xFF] ^ t[6][(crc >> 8) & 0xFF] ^ t[5][(crc >> 16) & 0xFF] ^ t[4][(crc >> 24) & 0xFF] ^
          t[3][(crc >> 32) & 0xFF] ^ t[2][(crc >> 40) & 0xFF] ^ t[1][(crc >> 48) & 0xFF] ^ t[0][crc >> 56];
  }
#endif
  return crc64_update_bytewise(crc, p, n);
}

bool crc64_have_clmul() {
#if defined(__x86_64__)
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return have;
#else
  return false;
#endif
}

uint64_t crc64_update_clmul(uint64_t crc, const unsigned char* p, size_t n) {
#if defined(__x86_64__)
  if (n >= kBlock && crc64_have_clmul()) return crc_clmul(crc, p, n);
#endif
  return crc64_update_slice8(crc, p, n);
}

uint64_t crc64_update(uint64_t crc, const unsigned char* p, size_t n) { return crc64_update_clmul(crc, p, n); }

uint64_t crc64_directory(uint64_t crc, DIR* dir) {
  long limit = fpathconf(dirfd(dir), _PC_NAME_MAX) + 1;
  if (limit < 1024) limit = 1024;
  // readdir on one stream is safe here: the stream belongs to this call.
  while (struct dirent* e = readdir(dir)) crc = (uint64_t)crc64_generate((jlong)crc, e->d_name, (int)limit);
  return crc;
}

namespace {

// A file is read in pieces of 64 KiB: with 8 KiB pieces the system calls,
// not the checksum, would take most of the time. The piece buffer comes from
// the heap, not from the Java thread's stack; without it the call's own 8 KiB
// path buffer serves.
constexpr size_t kCrcReadSize = 65536;

jlong crc64_file(int fd, char* fallback, size_t fallback_size) {
  unsigned char* heap = static_cast<unsigned char*>(malloc(kCrcReadSize));
  unsigned char* buf = heap != nullptr ? heap : reinterpret_cast<unsigned char*>(fallback);
  size_t size = heap != nullptr ? kCrcReadSize : fallback_size;
  uint64_t crc = 0;
  ssize_t n;
  while ((n = read_retry(fd, buf, size)) > 0) crc = crc64_update(crc, buf, (size_t)n);
  free(heap);
  return (jlong)crc;
}

}  // namespace
}  // namespace halverin

extern "C" {

jlong crc64_generate(jlong crc, char* value, int max_len) {
  if (max_len <= 0) return crc;
  size_t n = strnlen(value, (size_t)max_len);
  return (jlong)halverin::crc64_update((uint64_t)crc, reinterpret_cast<const unsigned char*>(value), n);
}

jlong crc64_generate_bytes(jlong crc, char* buffer, int length) {
  if (length <= 0) return crc;
  return (jlong)halverin::crc64_update((uint64_t)crc, reinterpret_cast<const unsigned char*>(buffer), (size_t)length);
}

JNIEXPORT jlong JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeCrc64(JNIEnv* env, jobject, jbyteArray name,
                                                                        jint length) {
  halverin::PathArg p;
  if (!p.take(env, name, length)) return -1;
  if (DIR* dir = opendir(p.path)) {
    uint64_t crc = halverin::crc64_directory(0, dir);
    closedir(dir);
    return (jlong)crc;
  }
  int fd = open(p.path, O_RDONLY);
  if (fd < 0) return -1;
  jlong crc = halverin::crc64_file(fd, p.path, sizeof(p.path));
  close(fd);
  return crc;
}
}  // extern "C"
