// SPDX-License-Identifier: Apache-2.0
// Internal interface of the stat unit: the parsers of /proc/stat,
// /proc/net/tcp and /proc/self/statm, kept apart from the files they read so
// any text can be fed to them. Every parser is bounded by the length it is
// given and never reads past it, whatever the text holds.
#pragma once

#include <jni.h>
#include <stddef.h>
#include <stdio.h>

// A small buffered character reader over a descriptor, for files whose
// length grows with the machine (one line per socket).
struct tarsk_stream_t {
  int fd;
  char buffer[512];
  int offset;  // next unread byte
  int length;  // valid bytes; negative after a failed read, which ends the input for good
};

enum {
  STAT_CPU_SLOTS = 12,   // per row: the sum, then up to eleven counters
  STAT_TCP_STATES = 13,  // TCP state codes 0..12
  // Largest `max` a CPU sample accepts. The scratch rows live on the stack of
  // a JVM thread, which guarantees native code only a few dozen kilobytes
  // beyond its guard pages: 512 rows are 48 KB.
  STAT_MAX_CPU = 511,
  STAT_TEXT_STACK = 8192,  // text that fits here is read without a heap block
};

// The whole text of a /proc file, read again from its start. /proc/stat
// grows with CPUs and interrupt lines far past any fixed buffer, so text that
// outgrows the stack part moves to a heap block released with the holder.
struct stat_text_t {
  char stack[STAT_TEXT_STACK];
  char* data = stack;
  size_t len = 0;
  size_t room = sizeof(stack);

  stat_text_t() = default;
  stat_text_t(const stat_text_t&) = delete;
  stat_text_t& operator=(const stat_text_t&) = delete;
  ~stat_text_t();
};

// Reads all of `fd` from offset 0 into `text`; false when the descriptor is
// negative, cannot seek, fails to read, or the text would pass 64 MiB.
bool stat_read_whole(int fd, stat_text_t* text);

void stream_init(tarsk_stream_t* s, int fd);
// The next byte (0..255), or -1 at the end of the input.
int stream_read(tarsk_stream_t* s);
void stream_unread(tarsk_stream_t* s);
// Consumes up to and including the next newline: 1, or -1 at the end.
int stream_skip_to_eol(tarsk_stream_t* s);
// Moves to the next field of the current line: 1 with the reader on its first
// character, or -1 at the end of the line (the newline is left unread) or input.
int stream_skip_to_word(tarsk_stream_t* s);

// Largest n + 1 over the lines of /proc/stat that begin with "cpu<n>"; 0 when
// there is none.
int stat_cpu_count(FILE* lines);

// Fills `rows` ((max + 1) * STAT_CPU_SLOTS values, cleared first) and
// `*cswitch` from the text of /proc/stat.
void stat_parse_cpu(const char* text, size_t len, int max, jlong* rows, jlong* cswitch);

// Counts the socket lines of /proc/net/tcp by connection state.
void stat_parse_net(tarsk_stream_t* s, jlong counts[STAT_TCP_STATES]);

// Virtual and resident size in bytes from the text of /proc/self/statm.
void stat_parse_vm(const char* text, size_t len, long page_size, jlong out[2]);
