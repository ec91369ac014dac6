// SPDX-License-Identifier: MIT
// What every walk (store/file/record_walk.h) runs on every byte: the tokenizer
// and the balance reader, inline, as a call a token would cost a walk a
// measurable part of its time; and the block scanner, the walks' fast path.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "store/record_format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bank {

namespace tokens_detail {
struct BlankTable {
  bool blank[256] = {};
  constexpr BlankTable() {
    for (char c : kBlanks) blank[static_cast<unsigned char>(c)] = true;
  }
};
inline constexpr BlankTable kBlanks;
}  // namespace tokens_detail

inline bool is_blank_byte(char c) {
  return tokens_detail::kBlanks.blank[static_cast<unsigned char>(c)];
}

// The bytes the tokenizer looks at together.
inline constexpr std::size_t kBlock = 64;

// Bit i set when byte i of the block at `p` is whitespace. `n` bytes are
// there; the bytes past them count as whitespace, and are not read.
inline std::uint64_t blank_bits(const char* p, std::size_t n) {
#if defined(__SSE2__)
  if (n >= kBlock) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 4; ++i) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      __m128i space = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '));
      // Tab to carriage return (9 to 13), less tab, stay as they are under min(_, 4).
      __m128i from_tab = _mm_sub_epi8(bytes, _mm_set1_epi8('\t'));
      __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(from_tab, _mm_set1_epi8(4)), from_tab);
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(space, control)));
      bits |= std::uint64_t{mask} << (16 * i);
    }
    return bits;
  }
#endif
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    bool blank = i >= n || is_blank_byte(p[i]);
    bits |= std::uint64_t{blank} << i;
  }
  return bits;
}

// The tokens of a text, 64 bytes at a time: each change between blank and token
// is a bit of `edges_`, so a token is two bit operations, not a branch a byte
// that the processor cannot foresee at both ends of every token.
class Tokenizer {
 public:
  Tokenizer() = default;
  // REQUIRES: `text` begins and ends at blanks (or the file's ends): no token cut.
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // The next token, or an empty view at the end.
  [[gnu::always_inline]] std::string_view next() {
    std::size_t start = next_edge();
    std::size_t end = next_edge();
    return std::string_view(text_.data() + start, end - start);
  }

 private:
  // The next edge, or the end; the text counts as having blanks around it.
  [[gnu::always_inline]] std::size_t next_edge() {
    while (edges_ == 0) {
      if (next_block_ >= text_.size()) return text_.size();
      std::uint64_t blanks = blank_bits(text_.data() + next_block_, text_.size() - next_block_);
      edges_ = blanks ^ (blanks << 1 | blank_before_);
      blank_before_ = blanks >> 63;
      block_ = next_block_;
      next_block_ += kBlock;
    }
    std::size_t edge = block_ + static_cast<std::size_t>(std::countr_zero(edges_));
    edges_ &= edges_ - 1;
    return edge;
  }

  std::string_view text_;
  std::size_t block_ = 0;       // where the block of `edges_` starts
  std::size_t next_block_ = 0;  // where the block after it starts
  std::uint64_t edges_ = 0;     // the edges of the block not yet taken
  std::uint64_t blank_before_ = 1;
};

namespace tokens_detail {

// The value of the 1 to 8 decimal digits that end at `end`, or nullopt, read as
// one word, the bytes before them taken for zeros.
// REQUIRES: the eight bytes before `end` are readable.
inline std::optional<std::uint32_t> eight_digits(const char* end, std::size_t digits) {
  std::uint64_t bytes;
  std::memcpy(&bytes, end - 8, 8);  // little-endian: the first byte is the lowest
  const std::uint64_t before = digits == 8 ? 0 : ~std::uint64_t{0} >> (8 * digits);
  bytes = (bytes & ~before) | (0x3030303030303030 & before);
  // Each byte from '0' (0x30) to '9' (0x39): its high half is 3, also with 6 added.
  if ((bytes & 0xF0F0F0F0F0F0F0F0) != 0x3030303030303030 ||
      ((bytes + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) != 0x3030303030303030) {
    return std::nullopt;
  }
  // Pairs of digits, then fours, then all eight, each step one multiplication.
  bytes = (bytes & 0x0F0F0F0F0F0F0F0F) * (10 * 256 + 1) >> 8;
  bytes = (bytes & 0x00FF00FF00FF00FF) * (100 * 65536 + 1) >> 16;
  return static_cast<std::uint32_t>((bytes & 0x0000FFFF0000FFFF) * (10000 * (1ull << 32) + 1) >>
                                    32);
}

}  // namespace tokens_detail

// Reads a balance: a sign, then decimal digits, in the signed 32-bit range. Not
// std::from_chars: every walk reads every balance, and up to 8 digits go at once.
// REQUIRES: the eight bytes before the token's end are readable (in a walk's
// window, four tokens precede a balance).
inline bool parse_balance(std::string_view token, std::int32_t* out) {
  bool negative = false;
  const char* end = token.data() + token.size();
  if (!token.empty() && (token.front() == '+' || token.front() == '-')) {
    negative = token.front() == '-';
    token.remove_prefix(1);
  }
  if (token.empty()) return false;
  if (std::endian::native == std::endian::little && token.size() <= 8) {
    std::optional<std::uint32_t> value = tokens_detail::eight_digits(end, token.size());
    if (!value) return false;
    *out = negative ? -static_cast<std::int32_t>(*value) : static_cast<std::int32_t>(*value);
    return true;
  }
  constexpr std::int64_t kLargest = std::int64_t{1} << 31;  // the magnitude of INT32_MIN
  std::int64_t magnitude = 0;
  for (char c : token) {
    unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
    if (digit > 9) return false;
    magnitude = magnitude * 10 + digit;
    if (magnitude > kLargest) return false;
  }
  if (!negative && magnitude == kLargest) return false;
  *out = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  return true;
}

// ---- The block scanner: runs of sound records, not the account's, skipped by
// the masks of their blocks; what it cannot prove is left to the plain walk
// (docs/INTERNALS.md, "The block scanner").

// The instructions the scanner runs on, chosen at run time, as the program is
// built for any x86-64. `portable` runs everywhere.
enum class Scanner { portable, avx2, avx512 };
const char* scanner_name(Scanner scanner);
// The scanners this processor runs, `portable` first.
std::vector<Scanner> available_scanners();
// The fastest this processor runs, unless a test chose another.
Scanner scanner_in_use();
// Makes the walks of every thread use `scanner` from now on: for the tests,
// which run each one. REQUIRES: `scanner` is one of available_scanners().
void use_scanner(Scanner scanner);

// What skip_records may skip.
enum class Skip {
  records,       // whole, sound records, whatever blanks stand around them
  rewrite_form,  // whole, sound records standing one after the other as the
                 // lines of the rewrite form (store/file/user_file.h)
};

struct Skipped {
  // Where the last record skipped ends: the byte after its balance, or for
  // Skip::rewrite_form, after its "\r\n"; 0 where none was skipped.
  std::size_t end = 0;
  // True when the text ended before anything it could not skip: more text may
  // let it skip more. False when the record at `end` is the plain walk's.
  bool ran_out = false;
};

// Skips the records at the front of `text` that are surely whole, sound and not
// of `zhanghu`: five tokens, the fifth one to nine digits and a blank, at most
// `max_record` bytes, the first not `zhanghu`; for Skip::rewrite_form also
// single spaces, no leading zero and "\r\n" after. Reads nothing outside `text`.
// REQUIRES: `text` begins where a record may begin: at the start of the file,
// or after the blank that follows a record's balance; for Skip::rewrite_form
// at the start of the file, or right after the "\r\n" of a line.
Skipped skip_records(std::string_view text, std::string_view zhanghu, std::size_t max_record,
                     Skip how);

}  // namespace bank
