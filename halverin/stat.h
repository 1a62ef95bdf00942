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
  // beyond its guard pages; 512 rows (48 KB) is also more CPU lines than the
  // 8191 bytes examined of /proc/stat can hold.
  STAT_MAX_CPU = 511,
};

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
