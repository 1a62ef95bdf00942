// SPDX-License-Identifier: Apache-2.0
// The engine-command walker on any list: every command it hands out is whole
// (its name and value encode back to exactly the bytes consumed), none is
// longer than the engine takes, and an over-long item is reported at once.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The list is a C string, as the configuration copies it.
  char* list = static_cast<char*>(malloc(size + 1));
  memcpy(list, data, size);
  list[size] = 0;
  const char* p = list;
  std::string consumed;
  engine_command_t cmd;
  for (;;) {
    const char* before = p;
    engine_step_t step = engine_command_next(&p, &cmd);
    if (step == ENGINE_STEP_END) break;
    if (step == ENGINE_STEP_TOO_LONG) {
      if (cmd.item_length <= ENGINE_ITEM_MAX || p != before) abort();
      // The item really is that long where the walk stopped.
      const char* item = before + 1;
      if (cmd.value_too_long) item += strlen(cmd.name) + 1;
      if (engine_command_length(item) != cmd.item_length) abort();
      break;
    }
    size_t name_len = strlen(cmd.name), value_len = strlen(cmd.value);
    if (name_len > ENGINE_ITEM_MAX || value_len > ENGINE_ITEM_MAX) abort();
    std::string encoded = std::string("\x01") + cmd.name + "\x01" + cmd.value;
    if ((size_t)(p - before) != encoded.size() || memcmp(before, encoded.data(), encoded.size()) != 0) abort();
    consumed += encoded;
    // What follows a whole command is the next entry or the end of the list.
    if (*p != 0x01 && *p != 0) abort();
  }
  if (memcmp(list, consumed.data(), consumed.size()) != 0) abort();
  free(list);
  return 0;
}
