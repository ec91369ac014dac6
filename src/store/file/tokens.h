// SPDX-License-Identifier: MIT
// The tokens of the user file and the balance among them: the parts of reading
// that every walk (store/file/record_walk.h) runs on every byte. The tokenizer and
// the balance reader are here, inline, because a call for every token or every
// record would cost a walk a measurable part of its time; the block scanner,
// which skips whole records by the masks of their blanks without looking at
// their tokens one by one, is the walks' fast path.
//
// A token is a maximal run of bytes that are not whitespace; whitespace is the
// six bytes space, tab, LF, VT, FF and CR (the format: store/file/user_file.h).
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

// Whether `c` is whitespace.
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
      // The other blanks are the bytes from tab (9) to carriage return (13):
      // less tab, they are the bytes that stay as they are under min(_, 4).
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

// The tokens of a text, found a block of 64 bytes at a time: the block's
// whitespace becomes a bit mask, and every change between whitespace and token
// in it, a bit of `edges_`. A token is then the next two edges, two bit
// operations, where a test of each byte would take a branch that the processor
// cannot foresee at both ends of every token.
class Tokenizer {
 public:
  Tokenizer() = default;
  // REQUIRES: `text` begins after whitespace (or at the start of the file) and
  // ends before whitespace (or at its end), so that no token is cut.
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // The next token, or an empty view at the end.
  [[gnu::always_inline]] std::string_view next() {
    std::size_t start = next_edge();
    std::size_t end = next_edge();
    return std::string_view(text_.data() + start, end - start);
  }

 private:
  // The position of the next edge, or the end of the text. The text counts as
  // having whitespace before and after it.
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

// The value of the one to eight decimal digits that end at `end`, or nullopt
// if any of them is no digit: all eight bytes before `end` at once, the bytes
// before the digits taken for leading zeros.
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

// Reads a balance: an optional sign, then decimal digits, in the signed 32-bit
// range. Not std::from_chars, because every walk of the file reads every
// balance: eight digits or fewer, the most a balance usually has, go at once.
// REQUIRES: the eight bytes before the token's end are readable, as they are
// in a walk's window before a balance, which four tokens and their blanks
// precede.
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

// ---- The block scanner.
//
// A walk spends most of its time on records that are not the account it looks
// for and stand as they should. The scanner proves that of a run of records
// from the masks of 64-byte blocks: the blanks give the tokens' starts, a bit
// deposit (pdep) of every fifth of them gives the records' first tokens and
// their balances, and a balance of one to nine digits followed by a blank is
// sound. What it cannot prove (a sign, a long balance, a long record, a first
// token that begins as the account does, anything else unusual) it leaves to
// the plain walk, from the last record it is sure of, so that the rules of
// damage stay those of the one plain walk.
//
// Its files: block_scan.h what its pieces share; record_scan.h the scan of
// records, line_scan.h that of the rewrite form's lines; scanner_<name>.cpp
// the masks of each instruction set, with its scans made for it; and
// scanner_dispatch.cpp the choice among them at run time.

// The instructions the scanner runs on, chosen at run time: the program is
// built for any x86-64 and uses the vector instructions of the processor it
// runs on. `portable` runs everywhere, and is what processors without AVX2 and
// a fast pdep get.
enum class Scanner { portable, avx2, avx512 };
const char* scanner_name(Scanner scanner);
// The scanners this processor runs, `portable` first.
std::vector<Scanner> available_scanners();
// The scanner the walks use: the fastest this processor runs, unless a test
// chose another.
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
  // True when the text ended before anything the scanner could not skip: more
  // of it may let it skip more. False when the record at `end` is to be read
  // by the plain walk.
  bool ran_out = false;
};

// Skips the records at the front of `text` that are surely whole and sound,
// and surely not of `zhanghu`: five tokens, the fifth a balance of one to nine
// digits followed by a blank, at most `max_record` bytes from the first byte
// of the first token to the last of the balance, and a first token other than
// `zhanghu`. For Skip::rewrite_form also single spaces between the tokens, no
// leading zero on the balance, and "\r\n" after it. Reads no byte outside
// `text`.
// REQUIRES: `text` begins where a record may begin: at the start of the file,
// or after the blank that follows a record's balance; for Skip::rewrite_form
// at the start of the file, or right after the "\r\n" of a line.
Skipped skip_records(std::string_view text, std::string_view zhanghu, std::size_t max_record,
                     Skip how);

}  // namespace bank
