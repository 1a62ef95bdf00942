// SPDX-License-Identifier: Apache-2.0
// CRC-64 throughput, every method side by side in one run.
//
//   bench_crc64 [ROUNDS [memory|directory|file]]    (7 rounds, every part)
//
// In memory, at 64 B, 1 KiB, 16 KiB and 1 MiB: the byte-wise table, slicing-by-8,
// the carry-less folding, the exported crc64_generate_bytes (the path the
// library takes) and, where the benchmark was linked with it, ISA-L's
// crc64_iso_refl called directly. Files: nativeCrc64 of a cached 1 GiB file
// beside a plain read loop over the same file into a reused buffer (the
// limit), with the other ways to read it that were tried; directories:
// nativeCrc64 of a 20000-entry directory beside a bare readdir loop.
//
// The machine is shared, so the methods run in short alternating bursts and
// each figure is the median over the rounds; ratios are medians of the
// per-round ratios. Figures are GB/s (10^9 bytes per second).
#include <dirent.h>
#include <fcntl.h>
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#if defined(BENCH_ISAL_DIRECT)
#include <isa-l/crc64.h>
#endif

#include "com_quendo_jni_JniFilePathImpl.h"
#include "crc64.h"

namespace {

JNIEnv* g_env = nullptr;
const char* const kFile = "/tmp/halverin-crc64-bench.dat";
const char* const kDir = "/tmp/halverin-crc64-bench.dir";
constexpr size_t kFileSize = 1u << 30;
constexpr int kDirEntries = 20000;
volatile uint64_t g_sink;

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<unsigned char> make_buffer(size_t n) {
  std::vector<unsigned char> v(n);
  uint32_t x = 12345;
  for (auto& b : v) b = (unsigned char)((x = x * 1103515245u + 12345u) >> 16);
  return v;
}

using Method = std::function<uint64_t(uint64_t, const unsigned char*, size_t)>;

struct Named {
  const char* name;
  Method fn;
};

// GB/s of one burst of about `seconds` over the same buffer.
double burst(const Method& fn, const unsigned char* p, size_t n, double seconds) {
  uint64_t crc = 0;
  size_t reps = 0;
  double start = now(), end = start;
  size_t batch = std::max<size_t>(1, (1u << 20) / n);
  do {
    for (size_t i = 0; i < batch; i++) crc = fn(crc, p, n);
    reps += batch;
    end = now();
  } while (end - start < seconds);
  g_sink = crc;
  return (double)reps * (double)n / (end - start) / 1e9;
}

void in_memory(int rounds) {
  std::vector<Named> methods = {
      {"byte-wise table", halverin::crc64_update_bytewise},
      {"slicing-by-8", halverin::crc64_update_slice8},
      {"folding (clmul)", halverin::crc64_update_clmul},
      {"crc64_generate_bytes",
       [](uint64_t c, const unsigned char* p, size_t n) {
         return (uint64_t)crc64_generate_bytes((jlong)c, (char*)p, (int)n);
       }},
#if defined(BENCH_ISAL_DIRECT)
      {"ISA-L direct", [](uint64_t c, const unsigned char* p, size_t n) { return crc64_iso_refl(c, p, n); }},
#endif
  };
  const size_t sizes[] = {64, 1024, 16384, 1u << 20};
  auto data = make_buffer((1u << 20) + 64);
  printf("\nIn memory, GB/s (median of %d rounds of alternating 30 ms bursts)\n", rounds);
  printf("%-22s", "method");
  for (size_t n : sizes) printf("%12zu B", n);
  printf("\n");
  std::vector<std::vector<std::vector<double>>> rate(methods.size(), std::vector<std::vector<double>>(4));
  for (int r = 0; r < rounds; r++)
    for (size_t s = 0; s < 4; s++)
      for (size_t m = 0; m < methods.size(); m++)
        rate[m][s].push_back(burst(methods[m].fn, data.data() + 1, sizes[s], 0.03));
  for (size_t m = 0; m < methods.size(); m++) {
    printf("%-22s", methods[m].name);
    for (size_t s = 0; s < 4; s++) printf("%14.2f", median(rate[m][s]));
    printf("\n");
  }
#if defined(BENCH_ISAL_DIRECT)
  size_t ours = 3, theirs = methods.size() - 1;
  printf("%-22s", "generate_bytes/ISA-L");
  for (size_t s = 0; s < 4; s++) {
    std::vector<double> q;
    for (int r = 0; r < rounds; r++) q.push_back(rate[ours][s][r] / rate[theirs][s][r]);
    printf("%13.2fx", median(q));
  }
  printf("\n");
#endif
  printf("ISA-L in the library: %s; carry-less multiply: %s\n",
         halverin::crc64_have_isal() ? "loaded" : "not used", halverin::crc64_have_clmul() ? "yes" : "no");
}

bool ensure_file() {
  struct stat st;
  if (stat(kFile, &st) != 0 || (size_t)st.st_size != kFileSize) {
    auto chunk = make_buffer(1u << 20);
    int fd = open(kFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    for (size_t i = 0; i < kFileSize / chunk.size(); i++)
      if (write(fd, chunk.data(), chunk.size()) != (ssize_t)chunk.size()) return false;
    close(fd);
  }
  return true;
}

unsigned char* g_buf;
constexpr size_t kMaxBuf = 4u << 20;

// One pass over the file: read into a reused buffer of `size`, checksummed or not.
double read_pass(size_t size, bool checksum, int advice) {
  double t = now();
  int fd = open(kFile, O_RDONLY);
  if (advice != 0) posix_fadvise(fd, 0, 0, advice);
  uint64_t crc = 0;
  ssize_t n;
  while ((n = read(fd, g_buf, size)) > 0)
    if (checksum) crc = halverin::crc64_update(crc, g_buf, (size_t)n);
  close(fd);
  g_sink = crc;
  return (double)kFileSize / (now() - t) / 1e9;
}

// The file mapped in windows and checksummed in place.
double mmap_pass(size_t window) {
  double t = now();
  int fd = open(kFile, O_RDONLY);
  uint64_t crc = 0;
  for (size_t off = 0; off < kFileSize; off += window) {
    size_t len = std::min(window, kFileSize - off);
    void* p = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, (off_t)off);
    if (p == MAP_FAILED) break;
    madvise(p, len, MADV_SEQUENTIAL);
    crc = halverin::crc64_update(crc, static_cast<unsigned char*>(p), len);
    munmap(p, len);
  }
  close(fd);
  g_sink = crc;
  return (double)kFileSize / (now() - t) / 1e9;
}

double native_pass(const char* path) {
  jsize len = (jsize)strlen(path);
  jbyteArray name = g_env->NewByteArray(len);
  g_env->SetByteArrayRegion(name, 0, len, reinterpret_cast<const jbyte*>(path));
  double t = now();
  g_sink = (uint64_t)Java_com_quendo_jni_JniFilePathImpl_nativeCrc64(g_env, nullptr, name, len);
  t = now() - t;
  g_env->DeleteLocalRef(name);
  return t;
}

struct Pass {
  std::string name;
  std::function<double()> run;  // GB/s
};

void file(int rounds) {
  if (!ensure_file()) {
    printf("cannot write %s\n", kFile);
    return;
  }
  g_buf = static_cast<unsigned char*>(aligned_alloc(4096, kMaxBuf));
  memset(g_buf, 0, kMaxBuf);
  read_pass(1u << 20, false, 0);  // into the page cache
  std::vector<Pass> passes = {
      {"read loop 64 KiB (limit)", [] { return read_pass(64u << 10, false, 0); }},
      {"read loop 1 MiB", [] { return read_pass(1u << 20, false, 0); }},
      {"nativeCrc64", [] { return (double)kFileSize / native_pass(kFile) / 1e9; }},
  };
  for (size_t size : {16u << 10, 64u << 10, 256u << 10, 1u << 20, 4u << 20})
    passes.push_back({"read+crc " + std::to_string(size >> 10) + " KiB", [size] { return read_pass(size, true, 0); }});
  passes.push_back({"read+crc 64 KiB fadvise", [] { return read_pass(64u << 10, true, POSIX_FADV_SEQUENTIAL); }});
  for (size_t window : {2u << 20, 64u << 20})
    passes.push_back(
        {"mmap+crc " + std::to_string(window >> 20) + " MiB windows", [window] { return mmap_pass(window); }});
  std::vector<std::vector<double>> rate(passes.size());
  for (int r = 0; r < rounds; r++)
    for (size_t i = 0; i < passes.size(); i++) rate[i].push_back(passes[i].run());
  printf("\nCached 1 GiB file, GB/s (median of %d rounds; ratio to the 64 KiB read loop of the same round)\n", rounds);
  for (size_t i = 0; i < passes.size(); i++) {
    std::vector<double> q;
    for (int r = 0; r < rounds; r++) q.push_back(rate[i][r] / rate[0][r]);
    printf("%-30s%8.2f%8.2fx\n", passes[i].name.c_str(), median(rate[i]), median(q));
  }
  // From the disk: the file's pages dropped from the cache before each pass
  // (only this file's), read with and without the sequential-access hint.
  std::vector<double> plain, hinted;
  for (int r = 0; r < std::min(rounds, 3); r++) {
    for (int advice : {POSIX_FADV_NORMAL, POSIX_FADV_SEQUENTIAL}) {
      int fd = open(kFile, O_RDONLY);
      fdatasync(fd);
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      close(fd);
      (advice == POSIX_FADV_NORMAL ? plain : hinted).push_back(read_pass(256u << 10, true, advice));
    }
  }
  printf("%-30s%8.2f\n%-30s%8.2f\n", "uncached read+crc 256 KiB", median(plain), "uncached, fadvise sequential",
         median(hinted));
  free(g_buf);
}

double readdir_pass(bool checksum_each) {
  double t = now();
  DIR* d = opendir(kDir);
  uint64_t crc = 0;
  while (struct dirent* e = readdir(d))
    crc = checksum_each ? (uint64_t)crc64_generate((jlong)crc, e->d_name, 1024) : crc + (unsigned char)e->d_name[0];
  closedir(d);
  g_sink = crc;
  return now() - t;
}

void directory(int rounds) {
  mkdir(kDir, 0755);
  for (int i = 0; i < kDirEntries; i++) {
    std::string p = std::string(kDir) + "/entry-" + std::to_string(i) + ".txt";
    int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) close(fd);
  }
  std::vector<double> bare, each, native;
  readdir_pass(false);
  rounds *= 3;
  for (int r = 0; r < rounds; r++) {
    bare.push_back(readdir_pass(false));
    each.push_back(readdir_pass(true));
    native.push_back(native_pass(kDir));
  }
  std::vector<double> q_each, q_native;
  for (int r = 0; r < rounds; r++) {
    q_each.push_back(bare[r] / each[r]);
    q_native.push_back(bare[r] / native[r]);
  }
  printf("\nDirectory of %d entries, ns per entry (median of %d rounds; speed as a share of the bare loop)\n",
         kDirEntries, rounds);
  printf("%-30s%8.1f\n", "readdir loop (limit)", median(bare) * 1e9 / kDirEntries);
  printf("%-30s%8.1f%8.2fx\n", "readdir + crc per entry", median(each) * 1e9 / kDirEntries, median(q_each));
  printf("%-30s%8.1f%8.2fx\n", "nativeCrc64", median(native) * 1e9 / kDirEntries, median(q_native));
  for (int i = 0; i < kDirEntries; i++) unlink((std::string(kDir) + "/entry-" + std::to_string(i) + ".txt").c_str());
  rmdir(kDir);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 7;
  if (rounds < 1) rounds = 1;
  // nativeCrc64 takes its path as a Java byte array: a bare JVM provides it.
  JavaVM* vm = nullptr;
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&g_env), &args) != JNI_OK) {
    fprintf(stderr, "cannot create the JVM\n");
    return 2;
  }
  std::string only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "memory") in_memory(rounds);
  if (only.empty() || only == "directory") directory(rounds);
  if (only.empty() || only == "file") file(rounds);
  unlink(kFile);
  return 0;
}
