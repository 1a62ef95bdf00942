// SPDX-License-Identifier: Apache-2.0
// Walker over the engine-command list of a TLS configuration.
#include "engine_commands.h"

#include <string.h>

// The unsigned cast keeps bytes from 0x80 up, as in UTF-8 text, inside the run where char is
// signed; 0x01 and NUL both end it.
size_t engine_command_length(const char* p) {
  size_t n = 0;
  while ((unsigned char)p[n] > 0x01) n++;
  return n;
}

engine_step_t engine_command_next(const char** pos, engine_command_t* out) {
  const char* p = *pos;
  out->name[0] = out->value[0] = 0;
  out->value_too_long = false;
  out->item_length = 0;
  // A null list reads as an empty one.
  if (p == nullptr || *p != 0x01) return ENGINE_STEP_END;
  const char* name = p + 1;
  size_t name_len = engine_command_length(name);
  if (name_len > ENGINE_ITEM_MAX) {
    // `*pos` stays put, so another call reports the same item again.
    out->item_length = name_len;
    memcpy(out->name, name, ENGINE_ITEM_MAX);
    out->name[ENGINE_ITEM_MAX] = 0;
    return ENGINE_STEP_TOO_LONG;
  }
  memcpy(out->name, name, name_len);
  out->name[name_len] = 0;
  p = name + name_len;
  // A name without its value separator is where the list ends.
  if (*p != 0x01) {
    *pos = p;
    // Clears the name already copied, so no half command is left in `out`.
    out->name[0] = 0;
    return ENGINE_STEP_END;
  }
  const char* value = p + 1;
  size_t value_len = engine_command_length(value);
  if (value_len > ENGINE_ITEM_MAX) {
    out->value_too_long = true;
    out->item_length = value_len;
    return ENGINE_STEP_TOO_LONG;
  }
  // A zero length is valid: in 01 'a' 01 01 'b' 01 'c', `a` gets an empty value and `b` is read
  // next.
  memcpy(out->value, value, value_len);
  out->value[value_len] = 0;
  *pos = value + value_len;
  return ENGINE_STEP_COMMAND;
}
