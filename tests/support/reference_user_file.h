// SPDX-License-Identifier: MIT
// The plain model of the user file that the store is tested against: the whole
// table, read a byte at a time exactly as the format says (store/file/user_file.h),
// and written whole in the rewrite form. It is slow and holds the file in
// memory, which the store never does; it is meant to be obviously right.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/file/user_file.h"
#include "support/printers.h"

namespace bank::testing {

// The user table: every whole record of a user file, in file order.
struct yonghubiao {
  std::vector<yonghu> records;
  std::vector<std::size_t> starts;  // where each record's first byte is
  std::vector<std::size_t> ends;    // where the byte after its balance is
  // The records stop at damage: a record cut short, a balance that is no
  // signed 32-bit decimal, or a record longer than `max_record` bytes.
  bool damaged = false;
  std::size_t size() const { return records.size(); }
};

bool is_blank_byte(char c);

yonghubiao read_table(std::string_view bytes, std::size_t max_record = WalkLimits().max_record);

// The index of the first record of `zhanghu`, or none.
std::optional<std::size_t> find(const yonghubiao& table, std::string_view zhanghu);
// That record itself, or none.
std::optional<yonghu> first_record(const yonghubiao& table, std::string_view zhanghu);

// One record's line in the rewrite form, and the whole table in it.
std::string format_line(const yonghu& record);
std::string format_table(const yonghubiao& table);

}  // namespace bank::testing
