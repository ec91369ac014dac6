// SPDX-License-Identifier: MIT
// Whole numbers in network byte order, as PostgreSQL's binary formats hold them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bank {

// Appends the low `bytes` bytes of `value` to *out, the most significant first.
inline void append_big_endian(std::string* out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>(value >> shift & 0xFF));
  }
}

// The number that `bytes` hold, the most significant first.
inline std::uint64_t read_big_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (char c : bytes) value = value << 8 | static_cast<unsigned char>(c);
  return value;
}

}  // namespace bank
