// SPDX-License-Identifier: MIT
// The block scanner on any processor: masks by SSE2 (every x86-64 has it) or
// byte by byte, and the bit deposit without pdep.
#include <cstdint>

#include "store/file/block_scan.h"
#include "store/file/line_scan.h"
#include "store/file/record_scan.h"

namespace bank::block_scan {
namespace {

// pdep without the instruction: the set bits of `source`, from the lowest,
// choose among the set bits of `mask`, from the lowest.
inline std::uint64_t deposit_bits(std::uint64_t source, std::uint64_t mask) {
  std::uint64_t out = 0;
  for (std::uint64_t bit = 1; mask != 0; bit <<= 1) {
    if (source & bit) out |= mask & -mask;
    mask &= mask - 1;
  }
  return out;
}

struct Portable {
  static Masks masks(const char* p, bool form) {
    Masks m;
#if defined(__SSE2__)
    for (int i = 0; i < 4; ++i) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      __m128i space = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '));
      // Tab to carriage return (9 to 13), less tab, stay as they are under min(_, 4).
      __m128i from_tab = _mm_sub_epi8(bytes, _mm_set1_epi8('\t'));
      __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(from_tab, _mm_set1_epi8(4)), from_tab);
      __m128i from_zero = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
      __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(from_zero, _mm_set1_epi8(9)), from_zero);
      const int at = 16 * i;
      auto bits = [](__m128i v) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v)));
      };
      m.blank |= bits(_mm_or_si128(space, control)) << at;
      m.not_digit |= (~bits(digit) & 0xFFFF) << at;
      if (form) {
        m.space |= bits(space) << at;
        m.cr |= bits(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r'))) << at;
        m.lf |= bits(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))) << at;
        m.zero |= bits(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('0'))) << at;
      }
    }
#else
    for (int i = 0; i < 64; ++i) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (is_blank_byte(static_cast<char>(c))) m.blank |= bit;
      if (c - unsigned{'0'} > 9) m.not_digit |= bit;
      if (c == ' ') m.space |= bit;
      if (c == '\r') m.cr |= bit;
      if (c == '\n') m.lf |= bit;
      if (c == '0') m.zero |= bit;
    }
#endif
    return m;
  }
  static std::uint64_t deposit(std::uint64_t source, std::uint64_t mask) {
    return deposit_bits(source, mask);
  }
  // Bit i set where byte i of the block at `p` is `c`.
  static std::uint64_t equal(const char* p, char c) {
    std::uint64_t bits = 0;
#if defined(__SSE2__)
    for (int i = 0; i < 4; ++i) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      bits |= static_cast<std::uint64_t>(
                  static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)))))
              << (16 * i);
    }
#else
    for (int i = 0; i < 64; ++i) bits |= std::uint64_t{p[i] == c} << i;
#endif
    return bits;
  }
};

}  // namespace

Skipped scan_portable(const char* text, std::size_t size, const Account& account,
                      std::size_t max_record, bool form) {
  return form ? scan_lines<Portable>(text, size, account, max_record)
              : scan<Portable, false>(text, size, account, max_record);
}

}  // namespace bank::block_scan
