// SPDX-License-Identifier: MIT
// How many of the bytes typed at the pause make up the one key it waits for;
// the rest are input for the requests that follow.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/console_encoding.h"
#include "support/printers.h"

namespace bank::testing {
namespace {

// The bytes the pause takes from `typed`, read one by one as the terminal
// gives them: up to the first whole key, or all of them when the typing stops
// before the key is whole (the pause then gives up waiting for the rest).
std::string_view key_taken(std::string_view typed, ConsoleEncoding encoding) {
  for (std::size_t n = 1; n <= typed.size(); ++n) {
    if (is_whole_key(typed.substr(0, n), encoding)) return typed.substr(0, n);
  }
  return typed;
}

TEST(KeyFraming, TakesOneKeyAndLeavesWhatFollows) {
  constexpr ConsoleEncoding utf8 = ConsoleEncoding::utf8;
  constexpr ConsoleEncoding gbk = ConsoleEncoding::gbk;
  const struct {
    const char* name;
    std::string_view typed;
    ConsoleEncoding encoding;
    std::string_view key;
  } cases[] = {
      {"a letter", "x10001\n", utf8, "x"},
      {"Enter", "\n10001\n", utf8, "\n"},
      {"a control key", "\x01zz", utf8, "\x01"},
      {"Esc alone", "\x1b", utf8, "\x1b"},
      {"Alt and a letter", "\x1bx10001\n", utf8, "\x1bx"},
      {"Alt and arrow up", "\x1b\x1b[A1", utf8, "\x1b\x1b[A"},
      {"Alt and F1 as SS3", "\x1b\x1bOP1", utf8, "\x1b\x1bOP"},
      {"Esc three times", "\x1b\x1b\x1b[A", utf8, "\x1b\x1b\x1b"},
      {"arrow up", "\x1b[A10001\n", utf8, "\x1b[A"},
      {"Home", "\x1b[H1", utf8, "\x1b[H"},
      {"F5", "\x1b[15~1", utf8, "\x1b[15~"},
      {"Shift-F5", "\x1b[15;2~1", utf8, "\x1b[15;2~"},
      {"an intermediate byte", "\x1b[1 q1", utf8, "\x1b[1 q"},
      {"a private parameter", "\x1b[?1;2c1", utf8, "\x1b[?1;2c"},
      {"a sequence broken by a line end", "\x1b[1\n10001\n", utf8, "\x1b[1\n"},
      {"a sequence that breaks off", "\x1b[15", utf8, "\x1b[15"},
      {"F1 of the Linux console", "\x1b[[A1", utf8, "\x1b[[A"},
      {"F1 as SS3", "\x1bOP1", utf8, "\x1bOP"},
      {"keypad Enter as SS3", "\x1bOM\n", utf8, "\x1bOM"},
      {"an escape sequence on a GBK console", "\x1b[15~1", gbk, "\x1b[15~"},
      {"UTF-8 of two bytes", "é1", utf8, "é"},
      {"UTF-8 of three bytes", "中1", utf8, "中"},
      {"UTF-8 of four bytes", "😀1", utf8, "😀"},
      {"a character typed twice", "中中", utf8, "中"},
      {"UTF-8 broken off by a letter", "\xE4\xB8z", utf8, "\xE4\xB8z"},
      {"UTF-8 broken off at once", "\xE4zz", utf8, "\xE4z"},
      {"UTF-8 that breaks off", "\xE4\xB8", utf8, "\xE4\xB8"},
      {"a stray continuation byte", "\x80z", utf8, "\x80"},
      {"a byte that never leads UTF-8", "\xC0\x80", utf8, "\xC0"},
      {"a byte above UTF-8", "\xF8\x80", utf8, "\xF8"},
      {"GBK of two bytes", "\xD6\xD0z", gbk, "\xD6\xD0"},
      // E4 B0 leads a three-byte character in UTF-8 but is a whole one in GBK.
      {"GBK that would be UTF-8 of three bytes", "\xE4\xB0z", gbk, "\xE4\xB0"},
      {"GBK with a trail byte below 0x80", "\x81\x40z", gbk, "\x81\x40"},
      {"GBK lead 0xFE", "\xFE\xFEz", gbk, "\xFE\xFE"},
      {"GB18030 of four bytes", "\x81\x30\x81\x30z", gbk, "\x81\x30\x81\x30"},
      {"GB18030 broken off after its digit", "\x81\x30z", gbk, "\x81\x30z"},
      {"a GBK character that breaks off", "\xD6", gbk, "\xD6"},
      {"a letter on a GBK console", "x1", gbk, "x"},
      {"0x80 on a GBK console", "\x80z", gbk, "\x80"},
      {"0xFF on a GBK console", "\xFFz", gbk, "\xFF"},
      {"a UTF-8 character on a GBK console", "中1", gbk, "\xE4\xB8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_taken(c.typed, c.encoding), c.key) << c.name;
  }
}

TEST(KeyFraming, AnEscapeSequenceThatRunsOnEndsAtTheLongestKey) {
  const std::string typed = "\x1b[" + std::string(1000, '1');
  EXPECT_EQ(key_taken(typed, ConsoleEncoding::utf8), typed.substr(0, kLongestKey));
}

TEST(KeyFraming, NothingTypedIsNoKey) {
  EXPECT_FALSE(is_whole_key("", ConsoleEncoding::utf8));
  EXPECT_FALSE(is_whole_key("", ConsoleEncoding::gbk));
}

}  // namespace
}  // namespace bank::testing
