// CRC-64 throughput: the exported crc64_generate_bytes (carry-less multiply
// where the CPU has it) beside the slicing fallback and the byte-wise loop, on
// buffers of 64 KiB and 16 MiB, and nativeCrc64 of a cached 256 MiB file beside
// the byte-wise loop over the same file. Figures are in GB/s (10^9 bytes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "com_quendo_jni_JniFilePathImpl.h"
#include "crc64.h"

namespace {

JNIEnv* g_env = nullptr;
const char* const kFile = "/tmp/halverin-crc64-bench.dat";
constexpr size_t kFileSize = 256u << 20;

std::vector<unsigned char> make_buffer(size_t n) {
  std::vector<unsigned char> v(n);
  uint32_t x = 12345;
  for (auto& b : v) b = (unsigned char)((x = x * 1103515245u + 12345u) >> 16);
  return v;
}

void rate(benchmark::State& state, size_t bytes_per_iteration) {
  state.counters["GB/s"] =
      benchmark::Counter((double)bytes_per_iteration * (double)state.iterations() / 1e9, benchmark::Counter::kIsRate);
}

void BM_generate_bytes(benchmark::State& state) {
  auto buf = make_buffer((size_t)state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(crc64_generate_bytes(0, reinterpret_cast<char*>(buf.data()), (int)buf.size()));
  rate(state, buf.size());
}

void BM_slice8(benchmark::State& state) {
  auto buf = make_buffer((size_t)state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(halverin::crc64_update_slice8(0, buf.data(), buf.size()));
  rate(state, buf.size());
}

void BM_bytewise(benchmark::State& state) {
  auto buf = make_buffer((size_t)state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(halverin::crc64_update_bytewise(0, buf.data(), buf.size()));
  rate(state, buf.size());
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
  // Read it once so every measured pass comes from the page cache.
  int fd = open(kFile, O_RDONLY);
  static char buf[1 << 20];
  while (read(fd, buf, sizeof(buf)) > 0) {
  }
  close(fd);
  return true;
}

void BM_nativeCrc64_file(benchmark::State& state) {
  if (!ensure_file()) {
    state.SkipWithError("cannot write the 256 MiB file");
    return;
  }
  jbyteArray name = g_env->NewByteArray((jsize)strlen(kFile));
  g_env->SetByteArrayRegion(name, 0, (jsize)strlen(kFile), reinterpret_cast<const jbyte*>(kFile));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        Java_com_quendo_jni_JniFilePathImpl_nativeCrc64(g_env, nullptr, name, (jint)strlen(kFile)));
  g_env->DeleteLocalRef(name);
  rate(state, kFileSize);
}

// The same file read in the same 8 KiB pieces, checksummed byte by byte.
void BM_bytewise_file(benchmark::State& state) {
  if (!ensure_file()) {
    state.SkipWithError("cannot write the 256 MiB file");
    return;
  }
  static unsigned char buf[8192];
  for (auto _ : state) {
    int fd = open(kFile, O_RDONLY);
    uint64_t crc = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) crc = halverin::crc64_update_bytewise(crc, buf, (size_t)n);
    close(fd);
    benchmark::DoNotOptimize(crc);
  }
  rate(state, kFileSize);
}

}  // namespace

BENCHMARK(BM_bytewise)->Arg(64 << 10)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_slice8)->Arg(64 << 10)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_generate_bytes)->Arg(64 << 10)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bytewise_file)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_nativeCrc64_file)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
  // nativeCrc64 takes its path as a Java byte array: a bare JVM provides it.
  JavaVM* vm = nullptr;
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&g_env), &args) != JNI_OK) {
    fprintf(stderr, "cannot create the JVM\n");
    return 2;
  }
  printf("carry-less multiply: %s\n", halverin::crc64_have_clmul() ? "yes" : "no (slicing fallback)");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(kFile);
  return 0;
}
