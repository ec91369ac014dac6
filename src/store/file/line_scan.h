// SPDX-License-Identifier: MIT
// The block scanner's line scan (Skip::rewrite_form, store/file/tokens.h): lines
// of the rewrite form by a check of their own; what it cannot take goes to the
// record scan (record_scan.h). A template over the instruction set, like it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "store/file/block_scan.h"
#include "store/file/record_scan.h"
#include "store/file/tokens.h"

namespace bank::block_scan {

// Every fifth separator (space or line feed) must be a line feed, a balance
// begins after every fourth, and only lines that end in the block are taken;
// from anything else on, the record scan goes on (docs/INTERNALS.md, "The block scanner").
template <typename Machine>
inline Skipped scan_lines(const char* text, std::size_t size, const Account& account,
                          std::size_t max_record) {
  constexpr std::size_t kLook = kBlock + 80;  // what each step reads from its block on
  // The separators that are line feeds, and those after which balances begin,
  // when `phase` separators of the line came before the block.
  constexpr std::array<std::uint64_t, kFieldCount> kFifthsAt = {
      kEveryFifth[4], kEveryFifth[3], kEveryFifth[2], kEveryFifth[1], kEveryFifth[0]};
  constexpr std::array<std::uint64_t, kFieldCount> kFourthsAt = {
      kEveryFifth[3], kEveryFifth[2], kEveryFifth[1], kEveryFifth[0], kEveryFifth[4]};
  const std::size_t account_size = account.size;
  const char account_first = account.first[0], account_last = account.last;
  const bool filter_last = account_size > 0 && account_size <= kBlock + 16;
  std::size_t taken = 0;       // where the last line taken ends
  std::size_t line_start = 0;  // where the line being read began
  unsigned phase = 0;
  std::uint64_t blank_before = 1, cr_before = 0, lf_before = 1, fourth_before = 0;
  std::uint64_t digits_before = 0, balances_before = 0, zeros_before = 0;
  std::size_t pos = 0;
  for (; pos + kLook <= size; pos += kBlock) {
    const char* p = text + pos;
    const Masks m = Machine::masks(p, true);
    const std::uint64_t digits = ~m.not_digit;
    const std::uint64_t separators = m.space | m.lf;
    const std::uint64_t fifths = Machine::deposit(kFifthsAt[phase], separators);
    const std::uint64_t fourths = Machine::deposit(kFourthsAt[phase], separators);
    phase = kFifths[phase + static_cast<unsigned>(std::popcount(separators))];
    const std::uint64_t balances = fourths << 1 | fourth_before;
    const std::uint64_t after_cr = m.cr << 1 | cr_before;
    // No blank but a space or a line's "\r\n", no two blanks together but
    // that, and five tokens a line.
    std::uint64_t unsound = (m.blank & ~separators & ~m.cr) | (m.lf ^ after_cr) |
                            (m.blank & (m.blank << 1 | blank_before) & ~m.lf) | (fifths ^ m.lf);
    // Each balance one to nine digits up to its "\r", with no leading zero;
    // those that began in the block before end in this one.
    const std::uint64_t sum_lo = digits_before + balances_before;
    const std::uint64_t sum_hi = digits + balances + (sum_lo < digits_before ? 1 : 0);
    const std::uint64_t run_hi = (sum_hi ^ digits) & digits;
    unsound |= (sum_hi & ~digits & ~m.cr) | ((balances << 9 | balances_before >> 55) & run_hi) |
               (balances & m.zero & digits >> 1);
    const bool zero_before = (balances_before & zeros_before & digits << 63) != 0;
    // A line that begins as the account's does is the plain walk's.
    if (account_size > 0) {
      std::uint64_t maybe = (m.lf << 1 | lf_before) & Machine::equal(p, account_first);
      if (filter_last) maybe &= Machine::equal(p + account_size - 1, account_last);
      for (; maybe != 0; maybe &= maybe - 1) {
        const unsigned b = static_cast<unsigned>(std::countr_zero(maybe));
        if (begins_as(p + b, account) &&
            (account_size > 16 || is_blank_byte(p[b + account_size]))) {
          unsound |= std::uint64_t{1} << b;
        }
      }
    }
    blank_before = m.blank >> 63;
    cr_before = m.cr >> 63;
    lf_before = m.lf >> 63;
    fourth_before = fourths >> 63;
    // The first line that ends here began where the last line of the blocks
    // before began: too long ago, and it is measured token by token.
    if (unsound != 0 || zero_before || pos + kBlock - line_start > max_record) [[unlikely]] {
      break;
    }
    if (m.lf != 0) {
      taken = pos + kBlock - static_cast<unsigned>(std::countl_zero(m.lf));
      line_start = taken;
    }
    digits_before = digits;
    balances_before = balances;
    zeros_before = m.zero;
  }
  Skipped rest = scan<Machine, true>(text + taken, size - taken, account, max_record);
  if (rest.end > 0 || taken > 0) rest.end += taken;
  return rest;
}

}  // namespace bank::block_scan
