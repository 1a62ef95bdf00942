// SPDX-License-Identifier: Apache-2.0
// The engine-command walker on encoded lists: every command comes out whole,
// and an item over 255 bytes stops the walk instead of being cut or running
// into the command after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_commands.h"

namespace {

// What one pass over a list produced: the commands in order, the step that ended it, and the
// record as the final call left it. The tests read stop only after a too-long step, when it
// describes the refused item.
struct Walk {
  std::vector<std::pair<std::string, std::string>> commands;
  engine_step_t last;
  engine_command_t stop;
};

Walk walk(const std::string& text) {
  // The copy ends right at its terminator, so a read past the end leaves the allocation, where a
  // memory checker can notice it.
  std::vector<char> exact(text.begin(), text.end());
  exact.push_back(0);  // the list is a C string
  const char* p = exact.data();
  Walk w;
  // The bound ends the loop even if the walker never advances; last then still says COMMAND and
  // fails the comparison.
  for (int i = 0; i < 100; i++) {
    w.last = engine_command_next(&p, &w.stop);
    if (w.last != ENGINE_STEP_COMMAND) break;
    // Name and value are copied out because the next call writes into the same record.
    w.commands.emplace_back(w.stop.name, w.stop.value);
  }
  return w;
}

using Commands = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(EngineCommands, WalksTheEncodedList) {
  const std::string n255(255, 'n'), n256(256, 'n'), v255(255, 'v'), v256(256, 'v');
  struct Case {
    const char* name;
    // Literals are split after \x01 where a hex digit follows: "\x01A" would be the single byte
    // 0x1A. The list 01 A 01 1 01 B 01 reads as A with value 1, then B with an empty value, since
    // the separator after B is present.
    std::string text;
    Commands commands;
    engine_step_t last;
    bool value_too_long;
    size_t item_length;
  } cases[] = {
      {"empty", "", {}, ENGINE_STEP_END, false, 0},
      {"not starting with 0x01", "A\x01" "B", {}, ENGINE_STEP_END, false, 0},
      {"one with a value, one without", "\x01" "A\x01" "1\x01" "B\x01", {{"A", "1"}, {"B", ""}}, ENGINE_STEP_END, false, 0},
      {"a name without its separator ends the list", "\x01" "A\x01" "1\x01" "B", {{"A", "1"}}, ENGINE_STEP_END, false, 0},
      {"items of 255 bytes are whole", "\x01" + n255 + "\x01" + v255 + "\x01" "B\x01" "2",
       {{n255, v255}, {"B", "2"}}, ENGINE_STEP_END, false, 0},
      {"a name of 256 bytes stops the walk", "\x01" "A\x01" "1\x01" + n256 + "\x01" "B\x01" "2", {{"A", "1"}},
       ENGINE_STEP_TOO_LONG, false, 256},
      {"a value of 256 bytes stops the walk", "\x01" "A\x01" + v256 + "\x01" "B\x01" "2", {}, ENGINE_STEP_TOO_LONG, true,
       256},
      {"a value of 256 bytes at the end", "\x01" "A\x01" + v256, {}, ENGINE_STEP_TOO_LONG, true, 256},
      {"multi-byte text is kept", "\x01" "\xc3\xa9\x01" "\xe2\x82\xac", {{"\xc3\xa9", "\xe2\x82\xac"}}, ENGINE_STEP_END,
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Walk w = walk(c.text);
    EXPECT_EQ(w.commands, c.commands);
    EXPECT_EQ(w.last, c.last);
    // The length and the value flag describe a refused item, so they are compared only for this
    // outcome.
    if (c.last == ENGINE_STEP_TOO_LONG) {
      EXPECT_EQ(w.stop.value_too_long, c.value_too_long);
      EXPECT_EQ(w.stop.item_length, c.item_length);
      // The report names the command whose value is too long.
      if (c.value_too_long) {
        EXPECT_STREQ(w.stop.name, "A");
      }
    }
  }
}

TEST(EngineCommands, NullListHasNoCommand) {
  // A null list ends at once, just like an empty one.
  const char* p = nullptr;
  engine_command_t cmd;
  EXPECT_EQ(engine_command_next(&p, &cmd), ENGINE_STEP_END);
}
