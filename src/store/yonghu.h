// SPDX-License-Identifier: MIT
// One registered account, as the store hands it out and takes it back.
#pragma once

#include <cstdint>
#include <string>

namespace bank {

// Its text is its own: a change may put any string in a field.
struct yonghu {
  std::string zhanghu;       // account number
  std::string mima;          // password hash, or clear text from an older file
  std::string xingming;      // holder's name
  std::string shenfenzheng;  // identity card number
  std::int32_t yue = 0;      // balance
  bool operator==(const yonghu&) const = default;
};

}  // namespace bank
