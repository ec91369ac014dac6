// SPDX-License-Identifier: MIT
// The format of an account's record, stated once: the user file's walks and
// writers, the dialogue's requests and the table's constraints are all made
// from these.
//
// A user file is tokens separated by blanks (platform/blanks.h); every five
// tokens in a row are one record, its fields in the order of yonghu:
// zhanghu, mima, xingming, shenfenzheng (text fields: 1 to kFieldLimit
// bytes, no blank) and yue (a balance: a 32-bit integer in decimal). Line
// structure means nothing to the reader. The writers write two forms, each
// line ended by kLineEnd:
//   the append form (a registration): kLineEnd, then the four text fields
//     and the balance 0, one space between, no line end after;
//   the rewrite form (every other change): the five fields, one space
//     between, then kLineEnd.
// No record of the file, its blanks between fields included, is longer than
// kRecordLimit bytes: a longer one is damage, and none is ever written.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/blanks.h"

namespace bank {

inline constexpr std::size_t kFieldCount = 5;
inline constexpr std::string_view kFieldNames[kFieldCount] = {"zhanghu", "mima", "xingming",
                                                              "shenfenzheng", "yue"};
inline constexpr std::size_t kFieldLimit = 49;
inline constexpr std::size_t kRecordLimit = std::size_t{64} << 10;
inline constexpr std::string_view kLineEnd = "\r\n";
// What the rewrite form adds to a record's fields: a space between each two,
// and the line end.
inline constexpr std::size_t kRewriteFormExtra = (kFieldCount - 1) + kLineEnd.size();

// Whether `field` can be a text field of a record.
constexpr bool is_text_field(std::string_view field) {
  return !field.empty() && field.size() <= kFieldLimit &&
         field.find_first_of(kBlanks) == std::string_view::npos;
}

}  // namespace bank
