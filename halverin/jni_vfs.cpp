// Unit jni_vfs of libhalverin: the select manager, random-access files, path
// operations and file status, CRC-64 of files and directories, the system log
// bridge, and file ownership. Each area keeps its own includes and helpers in
// its section below.
#include "halverin_os.h"

// ===== select manager =====================================================
// Parks idle keep-alive connections by descriptor in one edge-triggered epoll
// instance; one thread selects while others add and remove. Without epoll
// (the portable build) every entry point is a stub.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>
#if defined(HAVE_EPOLL)
#include <sys/epoll.h>
#endif

#include "com_quendo_jni_SelectManagerJni.h"

namespace {

struct select_t {
  int max;         // 0 created, 1 initialised, -1 closed
  int has_more;    // unused
  int has_update;  // 1 once closed
  int pipe[2];     // wakes a select in progress when the manager closes
  pthread_t thread_id;
  int epoll_fd;    // 0 before init and after close
};

#if defined(HAVE_EPOLL)
constexpr int kSelectSizeHint = 131072;
constexpr int kSelectBatch = 1024;
constexpr uint64_t kSelectWakeMark = UINT64_MAX;  // event data of the wake-up pipe, never a descriptor
constexpr jlong kSelectHangupBit = 1LL << 32;
constexpr jlong kSelectReadableBit = 1LL << 33;

select_t* as_select(jlong h) { return reinterpret_cast<select_t*>(h); }

void select_close_pipe(select_t* sel) {
  for (int& fd : sel->pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// The wake-up pipe is registered level-triggered under a mark no descriptor
// can have; a failure leaves the manager usable, only without the wake-up.
void select_open_pipe(select_t* sel) {
  if (pipe2(sel->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    sel->pipe[0] = sel->pipe[1] = -1;
    return;
  }
  epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = EPOLLIN;
  ev.data.u64 = kSelectWakeMark;
  if (epoll_ctl(sel->epoll_fd, EPOLL_CTL_ADD, sel->pipe[0], &ev) != 0) select_close_pipe(sel);
}

jlong select_entry(const epoll_event& ev) {
  jlong entry = (jlong)(uint32_t)ev.data.fd;
  if (ev.events & (EPOLLRDHUP | EPOLLHUP)) entry |= kSelectHangupBit;
  if (ev.events & (EPOLLIN | EPOLLPRI | EPOLLERR)) entry |= kSelectReadableBit;
  return entry;
}
#endif

}  // namespace

extern "C" {

#if defined(HAVE_EPOLL)

JNIEXPORT jlong JNICALL Java_com_quendo_jni_SelectManagerJni_createNative(JNIEnv*, jobject) {
  auto* sel = static_cast<select_t*>(qel_malloc(sizeof(select_t)));
  if (sel == nullptr) return 0;
  memset(sel, 0, sizeof(*sel));
  sel->pipe[0] = sel->pipe[1] = -1;
  return reinterpret_cast<jlong>(sel);
}

JNIEXPORT void JNICALL Java_com_quendo_jni_SelectManagerJni_initNative(JNIEnv* env, jobject, jlong manager_fd) {
  select_t* sel = as_select(manager_fd);
  if (sel == nullptr) return;
  if (sel->epoll_fd != 0) {
    halverin_throw_exception(env, "java/io/IOException", "duplicate init for SelectManagerJni");
    // The earlier instance and its registrations are dropped, not leaked.
    select_close_pipe(sel);
    if (sel->epoll_fd > 0) close(sel->epoll_fd);
  }
  sel->thread_id = pthread_self();
  sel->epoll_fd = epoll_create(kSelectSizeHint);
  sel->max = 1;
  if (sel->epoll_fd > 0) select_open_pipe(sel);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_addNative(JNIEnv* env, jobject, jlong manager_fd,
                                                                       jint fd, jboolean is_first) {
  select_t* sel = as_select(manager_fd);
  if (fd < 0 || sel == nullptr || sel->epoll_fd <= 0) return -1;
  if (is_first) {
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLHUP | EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd;
    if (epoll_ctl(sel->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      halverin_printf_exception(env, "java/io/IOException", "failed to add EPOLL for fd=%d (errno=%d)\n", fd,
                                errno);
      return -1;
    }
  }
  // Input that arrived before or during the registration raises no edge.
  return poll_read(fd, 0);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_removeNative(JNIEnv*, jobject, jlong manager_fd,
                                                                          jint fd) {
  select_t* sel = as_select(manager_fd);
  if (fd < 0 || sel == nullptr) return -1;
  // Descriptor 0 is never this manager's instance (0 means none), so nothing
  // is unregistered from whatever else holds it.
  if (sel->epoll_fd > 0) {
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    if (epoll_ctl(sel->epoll_fd, EPOLL_CTL_DEL, fd, &ev) != 0) return errno >= 2 ? -errno : -1;
  }
  return sel->max <= 0 ? -1 : fd;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_selectNative(JNIEnv* env, jobject, jlong manager_fd,
                                                                          jlong timeout_ms, jlongArray j_fds) {
  select_t* sel = as_select(manager_fd);
  if (sel == nullptr || j_fds == nullptr || sel->max <= 0) return -1;
  jsize room = env->GetArrayLength(j_fds);
  epoll_event events[kSelectBatch];
  int n = epoll_wait(sel->epoll_fd, events, room < kSelectBatch ? room : kSelectBatch, (int)timeout_ms);
  if (n <= 0) return n < 0 ? -1 : 0;
  jlong entries[kSelectBatch];
  int count = 0;
  for (int i = 0; i < n; i++) {
    if (events[i].data.u64 != kSelectWakeMark) entries[count++] = select_entry(events[i]);
  }
  if (count == 0) return sel->max <= 0 ? -1 : 0;  // only the wake-up of a close
  env->SetLongArrayRegion(j_fds, 0, count, entries);
  return count;
}

JNIEXPORT void JNICALL Java_com_quendo_jni_SelectManagerJni_closeNative(JNIEnv*, jobject, jlong manager_fd) {
  select_t* sel = as_select(manager_fd);
  if (sel == nullptr) return;
  if (sel->max >= 0) {
    sel->has_update = 1;
    __atomic_store_n(&sel->max, -1, __ATOMIC_RELEASE);
    // Wakes a select in progress; the pipe stays open until the record is
    // freed, since closing it could withdraw the event before it is seen.
    if (sel->pipe[1] >= 0) {
      char b = 1;
      if (write(sel->pipe[1], &b, 1) < 0) {
        // a full pipe already wakes the select
      }
    }
  }
  if (sel->epoll_fd > 0) close(sel->epoll_fd);
  sel->epoll_fd = 0;
}

JNIEXPORT void JNICALL Java_com_quendo_jni_SelectManagerJni_freeNative(JNIEnv*, jobject, jlong manager_fd) {
  select_t* sel = as_select(manager_fd);
  if (sel == nullptr) return;
  select_close_pipe(sel);
  qel_free(sel);
}

#else  // no epoll: the select manager is not available

JNIEXPORT jlong JNICALL Java_com_quendo_jni_SelectManagerJni_createNative(JNIEnv*, jobject) { return 0; }
JNIEXPORT void JNICALL Java_com_quendo_jni_SelectManagerJni_initNative(JNIEnv*, jobject, jlong) {}
JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_addNative(JNIEnv*, jobject, jlong, jint, jboolean) {
  return -1;
}
JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_removeNative(JNIEnv*, jobject, jlong, jint) {
  return -1;
}
JNIEXPORT jint JNICALL Java_com_quendo_jni_SelectManagerJni_selectNative(JNIEnv*, jobject, jlong, jlong,
                                                                          jlongArray) {
  return -1;
}
JNIEXPORT void JNICALL Java_com_quendo_jni_SelectManagerJni_closeNative(JNIEnv*, jobject, jlong) {}
JNIEXPORT void JNICALL Java_com_quendo_jni_SelectManagerJni_freeNative(JNIEnv*, jobject, jlong) {}

#endif

}  // extern "C"

// ===== end of select manager ==============================================



// ===== random-access files, paths, file status, CRC-64, syslog ===========

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "com_quendo_jni_JniFilePathImpl.h"
#include "com_quendo_jni_JniRandomAccessFile.h"
#include "com_quendo_jni_Syslog.h"
#include "crc64.h"
#include "file_io.h"
#include "jni_util.h"

namespace halverin {

// ---- path arguments and transfers (shared with jni_os and mmap_file)

bool PathArg::take(JNIEnv* env, jbyteArray name, jint length) {
  if (name == nullptr || length < 1 || length >= kPathBufferSize) return false;
  halverin_get_byte_array_region(env, name, 0, length, path);
  // A length beyond the array leaves the JVM's exception pending and the
  // buffer unfilled: it must never reach the system as a path.
  if (env->ExceptionCheck()) return false;
  path[length] = 0;
  return true;
}

bool PathArg::take_whole(JNIEnv* env, jbyteArray name) {
  return name != nullptr && take(env, name, env->GetArrayLength(name));
}

int open_existing_file(const char* path, int flags, struct stat* st) {
  if (stat(path, st) != 0 || S_ISDIR(st->st_mode)) return -1;
  return open(path, flags, 0664);
}

namespace {

// A signal arriving while the JVM's thread waits in the kernel is not an I/O
// error; the transfer goes on.
ssize_t read_retry(int fd, void* buf, size_t len) {
  ssize_t n;
  do n = read(fd, buf, len);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t write_retry(int fd, const void* buf, size_t len) {
  ssize_t n;
  do n = write(fd, buf, len);
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

jint file_read_chunked(JNIEnv* env, int fd, jbyteArray buf, jint offset, jint length) {
  char data[kTransferSize];
  jint total = 0;
  while (length > 0) {
    jint piece = length < kTransferSize ? length : kTransferSize;
    ssize_t n = read_retry(fd, data, (size_t)piece);
    if (n <= 0) return total != 0 ? total : -1;
    halverin_set_byte_array_region(env, buf, offset, (jint)n, data);
    if (env->ExceptionCheck()) return -1;
    total += (jint)n;
    // A short read means the source has nothing more right now (a pipe, a
    // terminal, the end of a file); asking again could block.
    if (n < piece) break;
    length -= (jint)n;
    offset += (jint)n;
  }
  return total;
}

jint file_write_chunked(JNIEnv* env, int fd, jbyteArray buf, jint offset, jint length) {
  char data[kTransferSize];
  while (length > 0) {
    jint piece = length < kTransferSize ? length : kTransferSize;
    halverin_get_byte_array_region(env, buf, offset, piece, data);
    if (env->ExceptionCheck()) return -1;
    ssize_t n = write_retry(fd, data, (size_t)piece);
    if (n <= 0) return -1;
    length -= (jint)n;
    offset += (jint)n;
  }
  return 1;
}

// ---- CRC-64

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

// ---- path errors and path strings

inline bool utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the modified UTF-8 sequence (the JVM's string encoding) starting
// at p, or 0 when none does. p is NUL-terminated, which stops every look-ahead.
int mutf8_seq(const unsigned char* p) {
  unsigned b = p[0];
  if (b < 0x80) return 1;
  if (b == 0xC0) return p[1] == 0x80 ? 2 : 0;  // the two-byte NUL
  if (b >= 0xC2 && b <= 0xDF) return utf8_continuation(p[1]) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!utf8_continuation(p[1]) || !utf8_continuation(p[2]) || (b == 0xE0 && p[1] < 0xA0)) return 0;
    return 3;
  }
  return 0;
}

// A four-byte UTF-8 sequence (a character beyond U+FFFF), or 0.
int utf8_seq4(const unsigned char* p, uint32_t* cp) {
  unsigned b = p[0];
  if (b < 0xF0 || b > 0xF4 || !utf8_continuation(p[1]) || !utf8_continuation(p[2]) || !utf8_continuation(p[3]))
    return 0;
  if ((b == 0xF0 && p[1] < 0x90) || (b == 0xF4 && p[1] > 0x8F)) return 0;
  *cp = ((b & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  return 4;
}

// How many bytes one U+FFFD stands for where no character starts: the longest
// beginning of a UTF-8 sequence there, or one byte (the decoder of the Java
// platform counts the same way).
int malformed_length(const unsigned char* p) {
  unsigned b = p[0], lo = 0x80, hi = 0xBF;
  int len;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (p[1] < lo || p[1] > hi) return 1;
  int k = 2;
  while (k < len - 1 && utf8_continuation(p[k])) k++;
  return k;
}

bool is_mutf8(const char* s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  for (int k; *p != 0; p += k)
    if ((k = mutf8_seq(p)) == 0) return false;
  return true;
}

// A path names a file by any bytes, but NewStringUTF accepts only modified
// UTF-8. Valid text goes through it unchanged; other bytes are decoded as
// UTF-8 (so a character beyond U+FFFF becomes its surrogate pair) and every
// malformed stretch becomes U+FFFD, as new String(bytes, UTF_8) has them.
jstring new_path_string(JNIEnv* env, const char* s) {
  if (is_mutf8(s)) return env->NewStringUTF(s);
  jchar out[kPathBufferSize];
  jsize n = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  for (int k; *p != 0 && n < kPathBufferSize - 1; p += k) {
    uint32_t cp;
    k = mutf8_seq(p);
    if (k == 1) {
      out[n++] = p[0];
    } else if (k == 2) {
      out[n++] = (jchar)(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
    } else if (k == 3) {
      out[n++] = (jchar)(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
    } else if ((k = utf8_seq4(p, &cp)) != 0) {
      out[n++] = (jchar)(0xD800 + ((cp - 0x10000) >> 10));
      out[n++] = (jchar)(0xDC00 + (cp & 0x3FF));
    } else {
      out[n++] = 0xFFFD;
      k = malformed_length(p);
    }
  }
  return env->NewString(out, n);
}

// Exception messages are modified UTF-8 too: a path quoted in one has every
// byte that starts no character replaced by '?'.
const char* message_path(const char* path, char (&out)[kPathBufferSize]) {
  if (is_mutf8(path)) return path;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(path);
  size_t n = 0;
  for (int k; *p != 0 && n < sizeof(out) - 3; p += k) {
    k = mutf8_seq(p);
    if (k == 0) {
      out[n++] = '?';
      k = 1;
    } else {
      memcpy(out + n, p, (size_t)k);
      n += (size_t)k;
    }
  }
  out[n] = 0;
  return out;
}

}  // namespace

// The exceptions of a failed open for writing or a failed truncation, by errno.
void throw_file_error(JNIEnv* env, const char* raw_path, int err) {
  char safe[kPathBufferSize];
  const char* path = message_path(raw_path, safe);
  const char* io = "java/io/IOException";
  switch (err) {
    case ENOENT:
      halverin_printf_exception(env, "java/io/FileNotFoundException", "'%s' unable to open", path);
      break;
    case EACCES:
      halverin_printf_exception(env, io, "'%s' permission denied", path);
      break;
    case ENOTDIR:
      halverin_printf_exception(env, io, "'%s' parent directory does not exist", path);
      break;
    case EISDIR:
      halverin_printf_exception(env, io, "'%s' is a directory", path);
      break;
    case ENFILE:
    case EMFILE:
      halverin_throw_exception(env, io, "too many files open");
      break;
    default:
      halverin_printf_exception(env, io, "'%s' unknown error (errno=%d).", path, err);
      break;
  }
}

namespace {

// The method FileStatus.init, looked up once it is first needed. A method id
// stays valid while its class is loaded; threads racing on the first lookup
// store the same value.
std::atomic<jmethodID> file_status_init{nullptr};

}  // namespace
}  // namespace halverin

using halverin::PathArg;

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

// ---- random-access files
// A random-access transfer is a seek on the descriptor's one file position
// followed by a stream transfer; two threads sharing a descriptor must take
// turns, as with any positioned I/O built on lseek.

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniRandomAccessFile_nativeOpen(JNIEnv* env, jobject, jbyteArray name,
                                                                          jint length) {
  PathArg p;
  struct stat st;
  if (!p.take(env, name, length)) return -1;
  // O_CREAT only matters if the file vanishes between the status check and the open.
  return halverin::open_existing_file(p.path, O_RDWR | O_CREAT, &st);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniRandomAccessFile_nativeRead(JNIEnv* env, jobject, jint fd, jlong pos,
                                                                          jbyteArray buf, jint offset, jint length) {
  if (fd < 0 || buf == nullptr || lseek(fd, (off_t)pos, SEEK_SET) < 0) return -1;
  return halverin::file_read_chunked(env, fd, buf, offset, length);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniRandomAccessFile_nativeWrite(JNIEnv* env, jobject, jint fd, jlong pos,
                                                                           jbyteArray buf, jint offset, jint length) {
  if (fd < 0 || buf == nullptr || lseek(fd, (off_t)pos, SEEK_SET) < 0) return -1;
  return halverin::file_write_chunked(env, fd, buf, offset, length);
}

JNIEXPORT jlong JNICALL Java_com_quendo_jni_JniRandomAccessFile_nativeGetLength(JNIEnv*, jobject, jint fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return -1;
  return (jlong)st.st_size;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniRandomAccessFile_nativeClose(JNIEnv*, jobject, jint fd) {
  if (fd >= 0) close(fd);
  return 0;
}

// ---- paths and file status

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeIsEnabled(JNIEnv*, jobject) { return 1; }

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeGetLastModified(JNIEnv* env, jobject, jbyteArray name,
                                                                                 jint length) {
  PathArg p;
  struct stat st;
  if (!p.take(env, name, length) || stat(p.path, &st) != 0) return -1;
  return (jint)st.st_mtime;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeGetLength(JNIEnv* env, jobject, jbyteArray name,
                                                                           jint length) {
  PathArg p;
  struct stat st;
  if (!p.take(env, name, length) || stat(p.path, &st) != 0) return -1;
  return (jint)st.st_size;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeCanRead(JNIEnv* env, jclass, jbyteArray name) {
  PathArg p;
  return p.take_whole(env, name) && access(p.path, R_OK) == 0;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeIsDirectory(JNIEnv* env, jobject,
                                                                                 jbyteArray name) {
  PathArg p;
  struct stat st;
  return p.take_whole(env, name) && stat(p.path, &st) == 0 && S_ISDIR(st.st_mode);
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeStat(JNIEnv* env, jclass, jobject status,
                                                                          jbyteArray name, jboolean do_lstat) {
  PathArg p;
  struct stat st;
  if (status == nullptr || !p.take_whole(env, name)) return JNI_FALSE;
  if ((do_lstat ? lstat(p.path, &st) : stat(p.path, &st)) != 0) return JNI_FALSE;
  halverin::ScopedLocalRef<jclass> cls(env, env->FindClass("com/quendo/vfs/FileStatus"));
  if (!cls) return JNI_FALSE;
  jmethodID init = halverin::file_status_init.load(std::memory_order_acquire);
  if (init == nullptr) {
    init = env->GetMethodID(cls.get(), "init", "(JJIIIIJJJJJJJZZZZZZZ)V");
    if (init == nullptr) return JNI_FALSE;
    halverin::file_status_init.store(init, std::memory_order_release);
  }
  mode_t m = st.st_mode;
  env->CallVoidMethod(status, init, (jlong)st.st_dev, (jlong)st.st_ino, (jint)st.st_mode, (jint)st.st_nlink,
                      (jint)st.st_uid, (jint)st.st_gid, (jlong)st.st_rdev, (jlong)st.st_size, (jlong)st.st_blksize,
                      (jlong)st.st_blocks, (jlong)st.st_atime, (jlong)st.st_mtime, (jlong)st.st_ctime,
                      (jboolean)S_ISREG(m), (jboolean)S_ISDIR(m), (jboolean)S_ISCHR(m), (jboolean)S_ISBLK(m),
                      (jboolean)S_ISFIFO(m), (jboolean)S_ISLNK(m), (jboolean)S_ISSOCK(m));
  return JNI_TRUE;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeLink(JNIEnv* env, jclass, jbyteArray name,
                                                                          jbyteArray target, jboolean hard_link) {
  PathArg link_name;
  PathArg link_target;
  if (target == nullptr || !link_name.take_whole(env, name) || !link_target.take_whole(env, target)) return JNI_FALSE;
  int r = hard_link ? link(link_target.path, link_name.path) : symlink(link_target.path, link_name.path);
  if (r == 0) return JNI_TRUE;
  halverin_throw_exception(env, "java/io/IOException", strerror(errno));
  return JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeReadLink(JNIEnv* env, jclass, jbyteArray name) {
  PathArg p;
  char content[halverin::kPathBufferSize];
  if (!p.take_whole(env, name)) return nullptr;
  ssize_t n = readlink(p.path, content, sizeof(content) - 1);
  if (n < 0) return nullptr;
  content[n] = 0;
  return halverin::new_path_string(env, content);
}

JNIEXPORT jstring JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeRealPath(JNIEnv* env, jclass, jbyteArray name) {
  PathArg p;
  char resolved[PATH_MAX];
  if (!p.take_whole(env, name) || realpath(p.path, resolved) == nullptr) return nullptr;
  return halverin::new_path_string(env, resolved);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeChmod(JNIEnv* env, jobject, jbyteArray name,
                                                                       jint length, jint mode) {
  PathArg p;
  if (!p.take(env, name, length)) return -1;
  // The outcome is not reported: callers treat permissions as best effort.
  (void)chmod(p.path, (mode_t)mode);
  return 0;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeChangeOwner(JNIEnv* env, jobject, jbyteArray name,
                                                                                 jint length, jstring owner) {
  PathArg p;
  char user[halverin::kPathBufferSize];
  if (owner == nullptr || !p.take(env, name, length)) return JNI_FALSE;
  // The copy leaves the JVM's OutOfMemoryError pending when the characters
  // cannot be had.
  halverin_get_utf(env, owner, user, sizeof(user));
  if (env->ExceptionCheck()) return JNI_FALSE;
  // getpwnam's static record would be shared with every other thread.
  struct passwd pw;
  struct passwd* found = nullptr;
  char pwbuf[16384];
  if (getpwnam_r(user, &pw, pwbuf, sizeof(pwbuf), &found) != 0 || found == nullptr) return JNI_FALSE;
  return chown(p.path, found->pw_uid, (gid_t)-1) == 0;
}

JNIEXPORT void JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeTruncate(JNIEnv* env, jobject, jbyteArray name,
                                                                          jint length) {
  PathArg p;
  if (!p.take(env, name, length)) return;
  if (truncate(p.path, 0) == 0 || errno == ENOENT) return;
  halverin::throw_file_error(env, p.path, errno);
}

JNIEXPORT jlong JNICALL Java_com_quendo_jni_JniFilePathImpl_nativeCrc64(JNIEnv* env, jobject, jbyteArray name,
                                                                        jint length) {
  PathArg p;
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

// ---- system log

JNIEXPORT void JNICALL Java_com_quendo_jni_Syslog_nativeOpenSyslog(JNIEnv*, jclass) {
  // The identity is a literal: openlog keeps the pointer, not a copy.
  openlog("Tarsk", 0, LOG_DAEMON);
}

JNIEXPORT void JNICALL Java_com_quendo_jni_Syslog_nativeSyslog(JNIEnv* env, jclass, jint priority, jstring msg) {
  char text[8192];
  if (msg == nullptr) return;
  // A message whose characters cannot be had (the JVM's error pending) is dropped.
  halverin_get_utf(env, msg, text, sizeof(text));
  if (env->ExceptionCheck()) return;
  syslog(priority, "%s", text);
}

}  // extern "C"

// ===== end of random-access files, paths, file status, CRC-64, syslog ====



// ===== user switch and ownership ==========================================
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "com_quendo_server_util_JniQuendoSystemImpl.h"
#include "com_quendo_util_QuendoUtil.h"
#include "jni_util.h"
#include "process.h"

namespace {

// A user or group name from Java into `buf`; false when absent, when the
// characters cannot be obtained, or when the name does not fit: a cut name
// could be the name of somebody else.
bool user_switch_name(JNIEnv* env, jstring s, char (&buf)[256]) {
  halverin::ScopedUtfChars chars(env, s);
  if (!chars || chars.size() >= sizeof(buf)) return false;
  memcpy(buf, chars.c_str(), chars.size() + 1);
  return true;
}

}  // namespace

void halverin::read_kernel_word(const char* path, char* word, size_t size) {
  const char unknown[] = "2.4.0-unknown";
  snprintf(word, size, "%s", unknown);
  if (size < 2) return;
  FILE* f = fopen(path, "r");
  if (f == nullptr) return;
  // The width bounds the copy to the caller's buffer.
  char fmt[48];
  snprintf(fmt, sizeof(fmt), "Linux version %%%zus", size - 1);
  if (fscanf(f, fmt, word) != 1) snprintf(word, size, "%s", unknown);
  fclose(f);
}

extern "C" {

JNIEXPORT jint JNICALL Java_com_quendo_util_QuendoUtil_setUserNative(JNIEnv* env, jclass, jstring juser,
                                                                    jstring jgroup) {
  char user[256];
  char group[256];
  bool has_group = jgroup != nullptr && user_switch_name(env, jgroup, group);
  if (juser == nullptr || !user_switch_name(env, juser, user)) return -1;
  uid_t uid;
  gid_t primary;
  if (!halverin::find_user(user, &uid, &primary)) return -1;
  gid_t gid;
  if (has_group && halverin::find_group(group, &gid) && gid > 0) {
    int ignored = setgid(gid);
    (void)ignored;
  }
  if (uid == getuid()) return (jint)uid;
#if defined(HAVE_PROC)
  // Where the kernel's version is at hand the running server never changes
  // its user: the refusal names the kernel.
  char word[1024];
  halverin::read_kernel_word("/proc/version", word, sizeof(word));
  halverin_printf_exception(env, "java/io/IOException",
                            "Linux %s does not properly implement setuid for threaded processes, so the "
                            "<user-name> is not properly available.  Consider using iptables or some other port "
                            "mapping function to avoid the need for root.",
                            word);
  return -1;
#else
  if (uid > 0) {
    int ignored = setuid(uid);
    (void)ignored;
  }
  return (jint)getuid();
#endif
}

JNIEXPORT void JNICALL Java_com_quendo_server_util_JniQuendoSystemImpl_nativeInitBackground(JNIEnv*, jobject) {}

}  // extern "C"

// ===== end of user switch and ownership ===================================
