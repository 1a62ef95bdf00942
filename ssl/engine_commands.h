// SPDX-License-Identifier: Apache-2.0
// The list of engine control commands a TLS configuration carries: entries of
// the byte 0x01, a name, the byte 0x01 and a value, ended by the first
// position that does not start with 0x01 (normally the terminating NUL).
// Kept apart from OpenSSL so any text can be fed to the walker.
#pragma once

#include <stddef.h>

enum {
  ENGINE_ITEM_MAX = 255,  // longest name or value the engine is handed
};

enum engine_step_t {
  ENGINE_STEP_END = 0,       // no further command
  ENGINE_STEP_COMMAND = 1,   // `name` and `value` hold the next command
  ENGINE_STEP_TOO_LONG = 2,  // a name or value is longer than ENGINE_ITEM_MAX
};

struct engine_command_t {
  char name[ENGINE_ITEM_MAX + 1];
  char value[ENGINE_ITEM_MAX + 1];  // empty when the command takes no argument
  // With ENGINE_STEP_TOO_LONG: which item (the name, or the value of `name`)
  // and its full length.
  bool value_too_long;
  size_t item_length;
};

// The length of the run of bytes above 0x01 at `p`: a name or a value.
size_t engine_command_length(const char* p);

// Reads the command at `*pos` into `out` and moves `*pos` past it. An item
// over ENGINE_ITEM_MAX bytes is never cut: the walk stops there with
// ENGINE_STEP_TOO_LONG, so it cannot run a shortened command nor take the
// bytes after it for the next one.
engine_step_t engine_command_next(const char** pos, engine_command_t* out);
