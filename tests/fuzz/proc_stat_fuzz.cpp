// SPDX-License-Identifier: Apache-2.0
// The /proc parsers on any text: /proc/stat (CPU rows, context switches, the
// CPU count), /proc/net/tcp through the stream reader, /proc/self/statm. The
// text sits in a buffer of exactly its size, so a read past it is caught.
// First byte: the `max` of the CPU sample.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "stat.h"

namespace {

int text_fd() {
  static int fd = memfd_create("proc-text", 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int max = data[0] % 64;
  size_t len = size - 1;
  char* text = static_cast<char*>(malloc(len > 0 ? len : 1));
  memcpy(text, data + 1, len);

  std::vector<jlong> rows((size_t)(max + 1) * STAT_CPU_SLOTS, -1);
  jlong cswitch = -1;
  stat_parse_cpu(text, len, max, rows.data(), &cswitch);
  // Without the names in the text nothing is filled in.
  bool has_cpu = memmem(text, len, "cpu", 3) != nullptr;
  bool has_ctxt = memmem(text, len, "ctxt", 4) != nullptr;
  for (jlong v : rows)
    if (v != 0 && !has_cpu) abort();
  if (cswitch != 0 && !has_ctxt) abort();

  jlong vm[2];
  stat_parse_vm(text, len, 4096, vm);
  if (len == 0 && (vm[0] != 0 || vm[1] != 0)) abort();

  if (len > 0) {
    FILE* lines = fmemopen(text, len, "r");
    int count = stat_cpu_count(lines);
    fclose(lines);
    if (count < 0) abort();
  }

  int fd = text_fd();
  if (ftruncate(fd, 0) == 0 && pwrite(fd, text, len, 0) == (ssize_t)len && lseek(fd, 0, SEEK_SET) == 0) {
    tarsk_stream_t s;
    stream_init(&s, fd);
    jlong counts[STAT_TCP_STATES];
    stat_parse_net(&s, counts);
    // One socket line at most per newline after the header.
    jlong lines = 0, total = 0;
    for (size_t i = 0; i < len; i++) lines += text[i] == '\n';
    for (jlong c : counts) {
      if (c < 0) abort();
      total += c;
    }
    if (total > lines) abort();
  }
  free(text);
  return 0;
}
