// SPDX-License-Identifier: MIT
// The bytes that separate tokens, in what is typed at the console and in the
// user file alike: space, tab, line feed, vertical tab, form feed, carriage
// return. store/record_format.h states the rest of the record's format.
#pragma once

#include <string_view>

namespace bank {

inline constexpr std::string_view kBlanks = " \t\n\v\f\r";

constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace bank
