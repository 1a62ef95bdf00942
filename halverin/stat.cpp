// SPDX-License-Identifier: Apache-2.0
// Unit stat of libhalverin: the machine's load average, and samplers of CPU
// time, TCP socket states (IPv4 and IPv6) and the process's memory read from /proc.
#include "stat.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "com_quendo_health_stat_JniCpuStat.h"
#include "com_quendo_health_stat_JniNetStat.h"
#include "com_quendo_health_stat_JniVmStat.h"
#include "com_quendo_server_util_JniQuendoSystemImpl.h"
#include "halverin_os.h"

// ---- parsers --------------------------------------------------------------

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number at `p`; the counters are unsigned 64-bit in the kernel, so
// a longer run of digits wraps instead of overflowing a signed value.
const char* read_decimal(const char* p, const char* end, uint64_t* value) {
  uint64_t v = 0;
  for (; p < end && is_digit(*p); p++) v = v * 10 + (uint64_t)(*p - '0');
  *value = v;
  return p;
}

const char* skip_spaces(const char* p, const char* end) {
  while (p < end && *p == ' ') p++;
  return p;
}

// After "cpu": the row named there and its counters. Returns where scanning
// goes on.
const char* read_cpu_line(const char* p, const char* end, int max, jlong* rows) {
  long row;
  if (p < end && *p == ' ') {
    row = 0;
  } else if (p < end && is_digit(*p)) {
    long n = 0;
    for (; p < end && is_digit(*p); p++)
      if (n <= max) n = n * 10 + (*p - '0');
    row = n + 1;
  } else {
    return p;
  }
  if (row > max || p >= end || *p != ' ') return p;
  jlong* slots = rows + row * STAT_CPU_SLOTS;
  for (int count = 1;; count++) {
    p = skip_spaces(p, end);
    if (count >= STAT_CPU_SLOTS || p >= end || !is_digit(*p)) break;
    uint64_t v;
    p = read_decimal(p, end, &v);
    slots[0] = (jlong)((uint64_t)slots[0] + v);
    slots[count] = (jlong)v;
  }
  return p;
}

// After "ctxt": the number of context switches.
const char* read_context_switch_line(const char* p, const char* end, jlong* cswitch) {
  uint64_t v = 0;
  if (p < end && *p == ' ') p = read_decimal(skip_spaces(p, end), end, &v);
  *cswitch = (jlong)v;
  return p;
}

bool starts(const char* p, const char* end, const char* word) {
  size_t n = strlen(word);
  return (size_t)(end - p) >= n && memcmp(p, word, n) == 0;
}

// The two sizes of a statm text, in pages times the page size.
void read_vm_data(const char* p, const char* end, long page_size, jlong out[2]) {
  uint64_t first;
  uint64_t second = 0;
  p = read_decimal(p, end, &first);
  if (p < end && *p == ' ') read_decimal(skip_spaces(p, end), end, &second);
  out[0] = (jlong)(first * (uint64_t)page_size);
  out[1] = (jlong)(second * (uint64_t)page_size);
}

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The kernel regenerates a /proc file's text for each read from its start;
// a read interrupted by a signal is asked again.
bool rewind_fd(int fd) { return lseek(fd, 0, SEEK_SET) == 0; }

ssize_t read_again(int fd, void* buf, size_t len) {
  ssize_t n;
  do n = read(fd, buf, len);
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

void stream_init(tarsk_stream_t* s, int fd) {
  s->fd = fd;
  s->offset = 0;
  s->length = 0;
}

int stream_read(tarsk_stream_t* s) {
  if (s->offset < s->length) return (unsigned char)s->buffer[s->offset++];
  if (s->length < 0) return -1;
  ssize_t n = read_again(s->fd, s->buffer, sizeof(s->buffer));
  s->length = (int)n;
  s->offset = 0;
  if (n <= 0) return -1;
  s->offset = 1;
  return (unsigned char)s->buffer[0];
}

void stream_unread(tarsk_stream_t* s) {
  if (s->offset > 0) s->offset--;
}

int stream_skip_to_eol(tarsk_stream_t* s) {
  int c;
  while ((c = stream_read(s)) >= 0)
    if (c == '\n') return 1;
  return -1;
}

int stream_skip_to_word(tarsk_stream_t* s) {
  int c;
  while ((c = stream_read(s)) == ' ' || c == '\t') {
  }
  // A tab does not end a word.
  while (c >= 0 && c != ' ' && c != '\n') c = stream_read(s);
  while (c == ' ' || c == '\t') c = stream_read(s);
  if (c < 0) return -1;
  stream_unread(s);
  return c == '\n' ? -1 : 1;
}

int stat_cpu_count(FILE* lines) {
  char line[128];
  int count = 0;
  bool line_start = true;
  while (fgets(line, sizeof(line), lines) != nullptr) {
    size_t len = strlen(line);
    const char* end = line + len;
    // Only the first piece of a line longer than the buffer names a CPU.
    if (line_start && starts(line, end, "cpu") && len > 3 && is_digit(line[3])) {
      long n = 0;
      for (const char* p = line + 3; p < end && is_digit(*p) && n < (1 << 24); p++) n = n * 10 + (*p - '0');
      if (n + 1 > count) count = (int)(n + 1);
    }
    line_start = len > 0 && line[len - 1] == '\n';
  }
  return count;
}

void stat_parse_cpu(const char* text, size_t len, int max, jlong* rows, jlong* cswitch) {
  memset(rows, 0, sizeof(jlong) * (size_t)(max + 1) * STAT_CPU_SLOTS);
  *cswitch = 0;
  const char* end = text + len;
  const char* p = text;
  while (p < end) {
    if (starts(p, end, "cpu")) {
      p = read_cpu_line(p + 3, end, max, rows);
    } else if (starts(p, end, "ctxt")) {
      p = read_context_switch_line(p + 4, end, cswitch);
    } else {
      p++;
    }
  }
}

void stat_parse_net(tarsk_stream_t* s, jlong counts[STAT_TCP_STATES]) {
  for (int i = 0; i < STAT_TCP_STATES; i++) counts[i] = 0;
  // Each pass ends the line before (the header first) and reads one socket
  // line: its state is the fourth field, after the entry number and the
  // local and remote addresses. A line with fewer fields is skipped.
  while (stream_skip_to_eol(s) > 0) {
    if (stream_skip_to_word(s) < 0 || stream_skip_to_word(s) < 0 || stream_skip_to_word(s) < 0) continue;
    unsigned state = 0;
    int digits = 0;
    int c;
    int d;
    while ((c = stream_read(s)) >= 0 && (d = hex_digit(c)) >= 0) {
      // Saturates, so a long run of digits cannot wrap into a valid state.
      state = state >= STAT_TCP_STATES ? state : state * 16 + (unsigned)d;
      digits++;
    }
    // A line that ends right after its state keeps its newline for the next pass.
    if (c == '\n') stream_unread(s);
    if (digits > 0 && state < STAT_TCP_STATES) counts[state]++;
  }
}

void stat_parse_vm(const char* text, size_t len, long page_size, jlong out[2]) {
  const char* end = text + len;
  const char* p = skip_spaces(text, end);
  out[0] = out[1] = 0;
  if (p < end && is_digit(*p)) read_vm_data(p, end, page_size, out);
}

// ---- whole-file reads -------------------------------------------------------

namespace {
constexpr size_t kStatTextLimit = (size_t)64 << 20;
}

stat_text_t::~stat_text_t() {
  if (data != stack) free(data);
}

bool stat_read_whole(int fd, stat_text_t* text) {
  text->len = 0;
  if (fd < 0 || !rewind_fd(fd)) return false;
  for (;;) {
    if (text->len == text->room) {
      // A /proc file reports no size: grow until a read returns 0.
      if (text->room >= kStatTextLimit) return false;
      size_t bigger = text->room * 2;
      bool on_stack = text->data == text->stack;
      char* grown = static_cast<char*>(on_stack ? malloc(bigger) : realloc(text->data, bigger));
      if (grown == nullptr) return false;
      if (on_stack) memcpy(grown, text->stack, text->len);
      text->data = grown;
      text->room = bigger;
    }
    ssize_t n = read_again(fd, text->data + text->len, text->room - text->len);
    if (n < 0) return false;
    if (n == 0) return true;
    text->len += (size_t)n;
  }
}

// ---- natives --------------------------------------------------------------

namespace {

#if defined(HAVE_PROC)
std::atomic<int> g_stat_fd{-1};
std::atomic<int> g_net_stat_fd{-1};
std::atomic<int> g_net6_stat_fd{-1};
std::atomic<int> g_vm_stat_fd{-1};
std::atomic<long> g_vm_page_size{-1};
// The samplers of one file share its descriptor, and with it the file offset:
// a second sampler's rewind between a first one's reads would leave each with
// a part of the file. One lock per file keeps every sample a whole read.
std::mutex g_stat_lock;
std::mutex g_net_stat_lock;
std::mutex g_net6_stat_lock;
std::mutex g_vm_stat_lock;

// The descriptor of `path`, opened on first need and kept. Two threads racing
// to open it keep the first and close the other, so no descriptor leaks and
// none is closed under a sampler that uses it.
int keep_open(std::atomic<int>& slot, const char* path) {
  int fd = slot.load();
  if (fd >= 0) return fd;
  fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int expected = -1;
  if (slot.compare_exchange_strong(expected, fd)) return fd;
  close(fd);
  return expected;
}

// Copies into a Java array; false when the array was too short (its
// exception is then pending).
bool put_longs(JNIEnv* env, jlongArray array, jsize count, const jlong* values) {
  env->SetLongArrayRegion(array, 0, count, values);
  return !env->ExceptionCheck();
}

// One table of /proc/net (tcp or tcp6; they share a layout) counted by state
// into `buf`: 1, or -1 when it cannot be read.
jint sample_tcp_table(JNIEnv* env, std::atomic<int>& slot, std::mutex& lock, const char* path, jlongArray buf) {
  if (buf == nullptr) return -1;
  std::lock_guard<std::mutex> whole(lock);
  int fd = keep_open(slot, path);
  if (fd < 0 || !rewind_fd(fd)) return -1;
  // The reader lives on this call's stack, so two samples never share it.
  tarsk_stream_t stream;
  stream_init(&stream, fd);
  jlong counts[STAT_TCP_STATES];
  stat_parse_net(&stream, counts);
  return put_longs(env, buf, STAT_TCP_STATES, counts) ? 1 : -1;
}
#endif

}  // namespace

extern "C" {

JNIEXPORT jdouble JNICALL Java_com_quendo_server_util_JniQuendoSystemImpl_nativeGetLoadAvg(JNIEnv*, jobject) {
  double loads[3];
  if (getloadavg(loads, 3) < 1) return -1.0;
  return loads[0];
}

JNIEXPORT jdouble JNICALL Java_com_quendo_server_util_JniQuendoSystemImpl_nativeGetRusage(JNIEnv*, jobject) {
  return -1.0;
}

#if defined(HAVE_PROC)

JNIEXPORT jint JNICALL Java_com_quendo_health_stat_JniCpuStat_nativeJiffiesPerSecond(JNIEnv*, jobject) {
  return (jint)sysconf(_SC_CLK_TCK);
}

JNIEXPORT jint JNICALL Java_com_quendo_health_stat_JniCpuStat_nativeCpuCount(JNIEnv*, jobject) {
  FILE* lines = fopen("/proc/stat", "re");
  if (lines == nullptr) return -1;
  keep_open(g_stat_fd, "/proc/stat");
  int count = stat_cpu_count(lines);
  fclose(lines);
  return count;
}

JNIEXPORT jint JNICALL Java_com_quendo_health_stat_JniCpuStat_nativeCpuSample(JNIEnv* env, jobject, jint max,
                                                                             jlongArray cpuBuf,
                                                                             jlongArray cswitchBuf) {
  if (max < 0 || max > STAT_MAX_CPU || cpuBuf == nullptr || cswitchBuf == nullptr) return -1;
  stat_text_t text;
  {
    std::lock_guard<std::mutex> whole(g_stat_lock);
    if (!stat_read_whole(g_stat_fd.load(), &text)) return -1;
  }
  jlong rows[(STAT_MAX_CPU + 1) * STAT_CPU_SLOTS];
  jlong cswitch;
  stat_parse_cpu(text.data, text.len, max, rows, &cswitch);
  if (!put_longs(env, cpuBuf, (max + 1) * STAT_CPU_SLOTS, rows) || !put_longs(env, cswitchBuf, 1, &cswitch))
    return -1;
  return 1;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_health_stat_JniNetStat_nativeIsNetActive(JNIEnv*, jobject) {
  return JNI_TRUE;
}

JNIEXPORT jint JNICALL Java_com_quendo_health_stat_JniNetStat_nativeNetSample(JNIEnv* env, jobject, jlongArray buf) {
  return sample_tcp_table(env, g_net_stat_fd, g_net_stat_lock, "/proc/net/tcp", buf);
}

JNIEXPORT jint JNICALL Java_com_quendo_health_stat_JniNetStat_nativeNet6Sample(JNIEnv* env, jobject, jlongArray buf) {
  return sample_tcp_table(env, g_net6_stat_fd, g_net6_stat_lock, "/proc/net/tcp6", buf);
}

JNIEXPORT jboolean JNICALL Java_com_quendo_health_stat_JniVmStat_nativeIsVmActive(JNIEnv*, jobject) {
  int fd = keep_open(g_vm_stat_fd, "/proc/self/statm");
  long page = sysconf(_SC_PAGESIZE);
  g_vm_page_size.store(page);
  return fd >= 0 && page > 0 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_quendo_health_stat_JniVmStat_nativeVmSample(JNIEnv* env, jobject, jlongArray buf) {
  if (buf == nullptr) return -1;
  stat_text_t text;
  {
    std::lock_guard<std::mutex> whole(g_vm_stat_lock);
    if (!stat_read_whole(g_vm_stat_fd.load(), &text)) return -1;
  }
  jlong sizes[2];
  stat_parse_vm(text.data, text.len, g_vm_page_size.load(), sizes);
  return put_longs(env, buf, 2, sizes) ? 1 : -1;
}

#else  // without /proc every sampler reports that it has nothing

JNIEXPORT jint JNICALL Java_com_quendo_health_stat_JniCpuStat_nativeJiffiesPerSecond(JNIEnv*, jobject) { return 0; }

JNIEXPORT jint JNICALL Java_com_quendo_health_stat_JniCpuStat_nativeCpuCount(JNIEnv*, jobject) { return -1; }

JNIEXPORT jint JNICALL Java_com_quendo_health_stat_JniCpuStat_nativeCpuSample(JNIEnv*, jobject, jint, jlongArray,
                                                                             jlongArray) {
  return -1;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_health_stat_JniNetStat_nativeIsNetActive(JNIEnv*, jobject) {
  return JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_quendo_health_stat_JniNetStat_nativeNetSample(JNIEnv*, jobject, jlongArray) {
  return -1;
}

JNIEXPORT jint JNICALL Java_com_quendo_health_stat_JniNetStat_nativeNet6Sample(JNIEnv*, jobject, jlongArray) {
  return -1;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_health_stat_JniVmStat_nativeIsVmActive(JNIEnv*, jobject) {
  return JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_quendo_health_stat_JniVmStat_nativeVmSample(JNIEnv*, jobject, jlongArray) {
  return -1;
}

#endif

}  // extern "C"
