// SPDX-License-Identifier: MIT
// What the block scanner's pieces share (skip_records, store/file/tokens.h): a
// block's masks, the account as the scans compare it, and the scan of each
// instruction set (scanner_<name>.cpp, chosen by scanner_dispatch.cpp). Only
// those files include this.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "store/file/tokens.h"

namespace bank::block_scan {

// The masks of one block of 64 bytes: bit i for byte i.
struct Masks {
  std::uint64_t blank = 0;
  std::uint64_t not_digit = 0;  // every byte but '0' to '9'
  // For the rewrite form only.
  std::uint64_t space = 0;
  std::uint64_t cr = 0;
  std::uint64_t lf = 0;
  std::uint64_t zero = 0;  // '0'
};

// The account being looked for, as the scanner compares it: its first 16
// bytes at once with the 16 at a record's start.
struct Account {
  explicit Account(std::string_view zhanghu)
      : size(zhanghu.size()), compared(std::min<std::size_t>(zhanghu.size(), 16)) {
    if (compared > 0) std::memcpy(first, zhanghu.data(), compared);
    mask = compared == 16 ? 0xFFFF : (1u << compared) - 1;
    if (!zhanghu.empty()) last = zhanghu.back();
  }
  char first[16] = {};
  char last = 0;
  std::size_t size;
  std::size_t compared;
  std::uint32_t mask;
};

// Bit i set where i % 5 == k: of the tokens that begin in a block, those that
// begin a record, or a balance, are every fifth from where the count stands.
constexpr std::array<std::uint64_t, kFieldCount> kEveryFifth = [] {
  std::array<std::uint64_t, kFieldCount> out = {};
  for (std::size_t i = 0; i < 64; ++i) out[i % kFieldCount] |= std::uint64_t{1} << i;
  return out;
}();

// Bits [b, b + 64) of the 128 bits lo, hi. REQUIRES: b < 64.
inline std::uint64_t bits_from(std::uint64_t lo, std::uint64_t hi, unsigned b) {
  return b == 0 ? lo : (lo >> b) | (hi << (64 - b));
}

// The first set bit of the 128 bits lo, hi, or 128.
inline unsigned first_bit(std::uint64_t lo, std::uint64_t hi) {
  if (lo != 0) return static_cast<unsigned>(std::countr_zero(lo));
  if (hi != 0) return 64 + static_cast<unsigned>(std::countr_zero(hi));
  return 128;
}

// Whether the 16 bytes at `p` begin as `account` does, for its first
// `compared` bytes.
inline bool begins_as(const char* p, const Account& account) {
#if defined(__SSE2__)
  __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(account.first));
  unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, first)));
  return (same & account.mask) == account.mask;
#else
  return std::memcmp(p, account.first, account.compared) == 0;
#endif
}

// Each instruction set is a `Machine` of static functions for the scans:
//   Masks masks(const char* p, bool form)   the 64 bytes at p (`form`: all of Masks)
//   uint64_t deposit(uint64_t source, uint64_t mask)   pdep
//   uint64_t equal(const char* p, char c)   bit i where p[i] == c
// A scan is skip_records on `size` bytes at `text`; `form` for Skip::rewrite_form.
using ScanFunction = Skipped (*)(const char* text, std::size_t size, const Account& account,
                                 std::size_t max_record, bool form);
Skipped scan_portable(const char* text, std::size_t size, const Account& account,
                      std::size_t max_record, bool form);
#if defined(__x86_64__)
Skipped scan_avx2(const char* text, std::size_t size, const Account& account,
                  std::size_t max_record, bool form);
Skipped scan_avx512(const char* text, std::size_t size, const Account& account,
                    std::size_t max_record, bool form);
#endif

}  // namespace bank::block_scan
