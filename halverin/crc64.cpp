// SPDX-License-Identifier: Apache-2.0
// CRC-64 with the reflected ISO 3309 polynomial: the byte-wise table, the
// slicing-by-8 and carry-less multiplication paths, ISA-L where it can be
// loaded, and the checksums of files and directory listings.
#include "crc64.h"

#include <dirent.h>
#if defined(HALVERIN_ISAL)
#include <dlfcn.h>
// Only for the type of crc64_iso_refl: the library itself is found at run
// time, so nothing here links against it.
#include <isa-l/crc64.h>
#endif
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#include <sys/auxv.h>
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

#if defined(__x86_64__) || defined(__aarch64__)
// The few 128-bit operations the folding needs, on x86-64 (PCLMULQDQ) and on
// aarch64 (PMULL, of the crypto extension). Lane 0 holds the first 8 bytes.
#if defined(__x86_64__)
#define HALVERIN_CLMUL __attribute__((target("pclmul,sse2")))
using v128 = __m128i;
HALVERIN_CLMUL inline v128 clmul_lo(v128 a, v128 b) { return _mm_clmulepi64_si128(a, b, 0x00); }
HALVERIN_CLMUL inline v128 clmul_hi(v128 a, v128 b) { return _mm_clmulepi64_si128(a, b, 0x11); }
HALVERIN_CLMUL inline v128 vxor(v128 a, v128 b) { return _mm_xor_si128(a, b); }
HALVERIN_CLMUL inline v128 vor(v128 a, v128 b) { return _mm_or_si128(a, b); }
HALVERIN_CLMUL inline v128 load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
HALVERIN_CLMUL inline v128 lanes(uint64_t lo, uint64_t hi) { return _mm_set_epi64x((long long)hi, (long long)lo); }
// Lane 1 moved to lane 0, and lane 0 to lane 1, the other lane zero.
HALVERIN_CLMUL inline v128 down(v128 v) { return _mm_srli_si128(v, 8); }
HALVERIN_CLMUL inline v128 up(v128 v) { return _mm_slli_si128(v, 8); }
HALVERIN_CLMUL inline v128 shl1(v128 v) { return _mm_slli_epi64(v, 1); }
HALVERIN_CLMUL inline v128 shr63(v128 v) { return _mm_srli_epi64(v, 63); }
HALVERIN_CLMUL inline uint64_t lane1(v128 v) { return (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)); }
#else
#define HALVERIN_CLMUL __attribute__((target("+crypto")))
using v128 = uint64x2_t;
HALVERIN_CLMUL inline v128 clmul_lo(v128 a, v128 b) {
  return vreinterpretq_u64_p128(vmull_p64((poly64_t)vgetq_lane_u64(a, 0), (poly64_t)vgetq_lane_u64(b, 0)));
}
HALVERIN_CLMUL inline v128 clmul_hi(v128 a, v128 b) {
  return vreinterpretq_u64_p128(vmull_p64((poly64_t)vgetq_lane_u64(a, 1), (poly64_t)vgetq_lane_u64(b, 1)));
}
HALVERIN_CLMUL inline v128 vxor(v128 a, v128 b) { return veorq_u64(a, b); }
HALVERIN_CLMUL inline v128 vor(v128 a, v128 b) { return vorrq_u64(a, b); }
HALVERIN_CLMUL inline v128 load(const void* p) { return vreinterpretq_u64_u8(vld1q_u8(static_cast<const uint8_t*>(p))); }
HALVERIN_CLMUL inline v128 lanes(uint64_t lo, uint64_t hi) { return vcombine_u64(vcreate_u64(lo), vcreate_u64(hi)); }
HALVERIN_CLMUL inline v128 down(v128 v) { return vcombine_u64(vget_high_u64(v), vcreate_u64(0)); }
HALVERIN_CLMUL inline v128 up(v128 v) { return vcombine_u64(vcreate_u64(0), vget_low_u64(v)); }
HALVERIN_CLMUL inline v128 shl1(v128 v) { return vshlq_n_u64(v, 1); }
HALVERIN_CLMUL inline v128 shr63(v128 v) { return vshrq_n_u64(v, 63); }
HALVERIN_CLMUL inline uint64_t lane1(v128 v) { return vgetq_lane_u64(v, 1); }
#endif
HALVERIN_CLMUL inline v128 low_lane(uint64_t v) { return lanes(v, 0); }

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
constexpr size_t kShort = 16;

HALVERIN_CLMUL inline v128 fold(v128 x, v128 k, v128 next) { return vxor(vxor(clmul_lo(x, k), clmul_hi(x, k)), next); }

// floor(x^128 / P) less its leading x^64, for Barrett's reduction: with P =
// x^64 + p and p of degree 4, the quotient is x^64 + p.
constexpr uint64_t kMuLow = 0x1B;

// The checksum from 0 of the 16 bytes in `v`. The first half is carried over
// the second (times x^128 mod P), leaving a 128-bit polynomial H x^64 + L;
// Barrett's reduction takes H x^64 mod P as the low half of q p, with
// q = floor(H x^64 / P) = H + the high half of H mu. Each carry-less product
// of two reflected lanes comes out multiplied by x, hence the one-bit shifts.
HALVERIN_CLMUL inline uint64_t reduce(v128 v) {
  const v128 k_half = low_lane(reflect64(xpow_mod_p(127)));
  const v128 mu = low_lane(reflect64(kMuLow));
  const v128 poly = low_lane(kCrcPoly);
  // Low lane H, high lane L.
  v128 r = vxor(clmul_lo(v, k_half), down(v));
  // Low lane q; the high lane is not used.
  v128 q = vxor(r, shl1(clmul_lo(r, mu)));
  v128 qp = clmul_lo(q, poly);
  // Bits 63 to 126 of q p, in the high lane, against L.
  v128 low = vor(shl1(qp), up(shr63(qp)));
  return lane1(vxor(r, low));
}

HALVERIN_CLMUL uint64_t crc_clmul(uint64_t crc, const unsigned char* p, size_t n) {
  const v128 k_block = lanes(fold_first(128 * kLanes), fold_second(128 * kLanes));
  const v128 k_lane = lanes(fold_first(128), fold_second(128));
  // The lanes must live in registers: the loops over them are unrolled.
  v128 x[kLanes];
#pragma GCC unroll 8
  for (int i = 0; i < kLanes; i++) x[i] = load(p + 16 * i);
  // The checksum so far is the same as these first 8 bytes xored with it,
  // checksummed from 0.
  x[0] = vxor(x[0], low_lane(crc));
  p += kBlock;
  n -= kBlock;
  for (; n >= kBlock; p += kBlock, n -= kBlock) {
#pragma GCC unroll 8
    for (int i = 0; i < kLanes; i++)
      x[i] = fold(x[i], k_block, load(p + 16 * i));
  }
  v128 acc = x[0];
#pragma GCC unroll 8
  for (int i = 1; i < kLanes; i++) acc = fold(acc, k_lane, x[i]);
  for (; n >= 16; p += 16, n -= 16) acc = fold(acc, k_lane, load(p));
  // The 16 folded bytes have the checksum of everything folded into them.
  return crc64_update_slice8(reduce(acc), p, n);
}

// Inputs too short for the lanes: each 16-byte block folded straight onto the
// last one, all at once, with the constants of its distance.
struct FoldKeys {
  uint64_t k[kLanes][2];
};
constexpr FoldKeys make_fold_keys() {
  FoldKeys r{};
  for (int j = 1; j < kLanes; j++) {
    r.k[j][0] = fold_first(128 * (unsigned)j);
    r.k[j][1] = fold_second(128 * (unsigned)j);
  }
  return r;
}
constexpr FoldKeys kFoldKeys = make_fold_keys();

HALVERIN_CLMUL uint64_t crc_clmul_short(uint64_t crc, const unsigned char* p, size_t n) {
  size_t blocks = n / 16;
  v128 acc = load(p + 16 * (blocks - 1));
  for (size_t i = 0; i + 1 < blocks; i++) {
    v128 x = load(p + 16 * i);
    // The checksum so far goes into the first 8 bytes, as in the lanes.
    if (i == 0) x = vxor(x, low_lane(crc));
    acc = fold(x, load(kFoldKeys.k[blocks - 1 - i]), acc);
  }
  if (blocks == 1) acc = vxor(acc, low_lane(crc));
  return crc64_update_slice8(reduce(acc), p + 16 * blocks, n - 16 * blocks);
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
#elif defined(__aarch64__)
  static const bool have = (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
  return have;
#else
  return false;
#endif
}

uint64_t crc64_update_clmul(uint64_t crc, const unsigned char* p, size_t n) {
#if defined(__x86_64__) || defined(__aarch64__)
  if (n >= kShort && crc64_have_clmul()) return n >= kBlock ? crc_clmul(crc, p, n) : crc_clmul_short(crc, p, n);
#endif
  return crc64_update_slice8(crc, p, n);
}

#if defined(HALVERIN_ISAL)
namespace {

using IsalCrc64 = decltype(&::crc64_iso_refl);

// Debian ships ISA-L as a shared library only, and the jar must load without
// it, so it is opened by name on first use rather than linked. The handle is
// never closed: the function stays callable for the life of the process.
IsalCrc64 find_isal() {
  const char* want = getenv("HALVERIN_CRC64_ISAL");
  if (want != nullptr && strcmp(want, "0") == 0) return nullptr;
  void* lib = dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return nullptr;
  return reinterpret_cast<IsalCrc64>(dlsym(lib, "crc64_iso_refl"));
}

// Set at most once, by the first checksum of the process.
std::atomic<IsalCrc64> g_isal{nullptr};

// The library is looked for once; the C++ runtime makes that first use
// thread-safe.
void look_for_isal() {
  static const bool looked = [] {
    g_isal.store(find_isal(), std::memory_order_release);
    return true;
  }();
  (void)looked;
}

// ISA-L starts from the complement of its seed and complements its result;
// complementing around the call leaves the plain register update.
inline uint64_t through_isal(IsalCrc64 fn, uint64_t crc, const unsigned char* p, size_t n) { return ~fn(~crc, p, n); }

}  // namespace
#endif

bool crc64_have_isal() {
#if defined(HALVERIN_ISAL)
  look_for_isal();
  return g_isal.load(std::memory_order_acquire) != nullptr;
#else
  return false;
#endif
}

uint64_t crc64_update_isal(uint64_t crc, const unsigned char* p, size_t n) {
#if defined(HALVERIN_ISAL)
  look_for_isal();
  if (IsalCrc64 fn = g_isal.load(std::memory_order_acquire)) return through_isal(fn, crc, p, n);
#endif
  return crc64_update_clmul(crc, p, n);
}

uint64_t crc64_update(uint64_t crc, const unsigned char* p, size_t n) {
#if defined(HALVERIN_ISAL)
  // Once ISA-L is found, a short input pays one load and one branch on top of
  // ISA-L's own call; the look-up stays on the other path.
  if (IsalCrc64 fn = g_isal.load(std::memory_order_acquire)) return through_isal(fn, crc, p, n);
  return crc64_update_isal(crc, p, n);
#else
  return crc64_update_clmul(crc, p, n);
#endif
}

uint64_t crc64_directory(uint64_t crc, DIR* dir, unsigned char* buf, size_t size) {
  long limit = fpathconf(dirfd(dir), _PC_NAME_MAX) + 1;
  if (limit < 1024) limit = 1024;
  size_t used = 0;
  // readdir on one stream is safe here: the stream belongs to this call.
  while (struct dirent* e = readdir(dir)) {
    size_t len = strnlen(e->d_name, (size_t)limit);
    if (used + len > size) {
      crc = crc64_update(crc, buf, used);
      used = 0;
    }
    if (len > size) {
      crc = crc64_update(crc, reinterpret_cast<const unsigned char*>(e->d_name), len);
      continue;
    }
    memcpy(buf + used, e->d_name, len);
    used += len;
  }
  return crc64_update(crc, buf, used);
}

namespace {

// Read into a buffer and checksummed from it: on a cached file the copy out of
// the page cache and the checksum take about as long as each other, and pieces
// of 256 KiB and more measure the same as larger ones, with the system calls
// out of the way. Mapping the file instead would skip the copy, but a file
// truncated by another process while it is mapped raises SIGBUS on the next
// access, which the JVM takes for a crash of the thread; with read() a
// truncation only ends the checksum early. Files that fit the call's own 8 KiB
// path buffer are read through it; larger ones through one heap buffer no
// larger than the file, with the sequential-access hint, which lets the kernel
// read ahead further when the file is not cached (a third faster from disk
// here; no change once cached).
constexpr size_t kCrcReadSize = 256u << 10;

jlong crc64_file(int fd, char* fallback, size_t fallback_size) {
  struct stat st;
  size_t size = kCrcReadSize;
  // The size only picks the buffer: a file that grows meanwhile, or one that
  // reports no size (a /proc file, a pipe), is still read to its end.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size < kCrcReadSize)
    size = ((size_t)st.st_size + 4096) & ~(size_t)4095;
  unsigned char* heap = nullptr;
  if (size > fallback_size) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    heap = static_cast<unsigned char*>(malloc(size));
  }
  unsigned char* buf = heap != nullptr ? heap : reinterpret_cast<unsigned char*>(fallback);
  if (heap == nullptr) size = fallback_size;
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
    // Once the directory is open its name is no longer needed: the path
    // buffer gathers the entry names.
    uint64_t crc = halverin::crc64_directory(0, dir, reinterpret_cast<unsigned char*>(p.path), sizeof(p.path));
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
