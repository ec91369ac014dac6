// SPDX-License-Identifier: MIT
// The block scanner's record scan (skip_records, store/file/tokens.h): records in
// any layout of blanks, by the masks of 64-byte blocks, token by token where
// they cannot prove enough. A template over the instruction set (block_scan.h).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "store/file/block_scan.h"
#include "store/file/tokens.h"

namespace bank::block_scan {

// A block's masks as the scan uses them, and what carries to the next block.
struct Block {
  std::uint64_t blank = 0;
  std::uint64_t not_digit = 0;
  std::uint64_t starts = 0;       // where tokens begin
  std::uint64_t line_starts = 0;  // where tokens begin right after a line feed
  std::uint64_t unsound = 0;      // bytes that cannot stand where they are in the rewrite form
  std::uint64_t cr = 0;           // in the rewrite form: the "\r" bytes
  std::uint64_t zero = 0;         // in the rewrite form: the '0' bytes
};
struct Carry {
  std::uint64_t blank = 1;  // the text begins as if after a blank...
  std::uint64_t cr = 0;
  std::uint64_t lf = 1;  // ...and, in the rewrite form, after a line's end
};

template <typename Machine>
[[gnu::always_inline]] inline Block block_at(const char* p, bool form, Carry& carry) {
  const Masks m = Machine::masks(p, form);
  Block b;
  b.blank = m.blank;
  b.not_digit = m.not_digit;
  b.starts = ~m.blank & (m.blank << 1 | carry.blank);
  if (form) {
    // In the rewrite form a blank is a single space, or the "\r\n" of a line
    // end, and no other blank byte stands anywhere.
    const std::uint64_t after_cr = m.cr << 1 | carry.cr;
    const std::uint64_t line_end = m.lf & after_cr;
    const std::uint64_t after_blank = m.blank & (m.blank << 1 | carry.blank);
    b.unsound = (m.blank & ~(m.space | m.cr | m.lf)) | (after_blank & ~line_end) |
                (m.lf & ~after_cr) | (after_cr & ~m.lf);
    b.line_starts = b.starts & (m.lf << 1 | carry.lf);
    b.cr = m.cr;
    b.zero = m.zero;
  }
  carry.blank = m.blank >> 63;
  carry.cr = m.cr >> 63;
  carry.lf = m.lf >> 63;
  return b;
}

// Every fifth token from where the count stands: those that begin a record, and
// a balance, when `phase` tokens of the record began before the block.
constexpr std::array<std::uint64_t, kFieldCount> kFirstsAt = {
    kEveryFifth[0], kEveryFifth[4], kEveryFifth[3], kEveryFifth[2], kEveryFifth[1]};
constexpr std::array<std::uint64_t, kFieldCount> kBalancesAt = {
    kEveryFifth[4], kEveryFifth[3], kEveryFifth[2], kEveryFifth[1], kEveryFifth[0]};
// (phase + tokens) % 5, for up to 4 + 64.
constexpr std::array<unsigned char, 69> kFifths = [] {
  std::array<unsigned char, 69> out = {};
  for (unsigned i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i % kFieldCount);
  return out;
}();

// Where the record being read began, and what the scan has found so far.
struct Scan {
  Skipped out;
  std::size_t record_start = 0;
};

// The tokens that begin in the block at `pos` (`p` in memory), one by one:
// `known` bytes of the two blocks are the text's, and in the rewrite form the
// first unsound one is at `unsound`. True where the scan stops here.
inline bool careful_step(const char* p, std::size_t pos, const Block& cur, const Block& next,
                         std::uint64_t firsts, std::uint64_t balances, unsigned known,
                         unsigned unsound, const Account& account, std::size_t max_record,
                         bool form, Scan& scan) {
  Skipped& out = scan.out;
  for (std::uint64_t events = firsts | balances; events != 0; events &= events - 1) {
    const unsigned b = static_cast<unsigned>(std::countr_zero(events));
    if (b >= known) {
      out.ran_out = true;
      return true;
    }
    const std::uint64_t blank_on = bits_from(cur.blank, next.blank, b);
    if (firsts >> b & 1) {
      // A record begins: one that may be the account's is the plain walk's.
      const std::size_t needed = account.compared + (account.size <= 16 ? 1 : 0);
      if (b + needed > known) {
        out.ran_out = true;
        return true;
      }
      if (begins_as(p + b, account) && (account.size > 16 || (blank_on >> account.size & 1))) {
        return true;
      }
      scan.record_start = pos + b;
      continue;
    }
    // A balance begins: one to nine digits, then a blank.
    const unsigned digits = static_cast<unsigned>(
        std::countr_zero(bits_from(cur.not_digit, next.not_digit, b) | std::uint64_t{1} << 63));
    if (b + digits >= known) {
      out.ran_out = true;
      return true;
    }
    if (digits == 0 || digits > 9 || !(blank_on >> digits & 1)) return true;
    if (form && digits > 1 && p[b] == '0') return true;
    const std::size_t end = pos + b + digits;
    if (end - scan.record_start > max_record) return true;
    if (form) {
      if (b + digits + 2 > unsound) {
        out.ran_out = unsound >= known;
        return true;
      }
      // A line ends with "\r\n" right after its balance, not with a sixth token.
      if (p[b + digits] != '\r' || p[b + digits + 1] != '\n') return true;
      out.end = end + 2;
    } else {
      out.end = end;
    }
  }
  if (unsound < kBlock) {
    // Nothing later in the text is skipped past it.
    out.ran_out = unsound >= known;
    return true;
  }
  return false;
}

// The first unsound byte of the two blocks in the rewrite form, or 128.
inline unsigned first_unsound(const Block& cur, const Block& next, std::uint64_t firsts,
                              unsigned known) {
  std::uint64_t lo = cur.unsound | (firsts ^ cur.line_starts);
  std::uint64_t hi = next.unsound;
  if (known < 64) {
    lo |= ~std::uint64_t{0} << known;
  } else if (known < 128) {
    hi |= ~std::uint64_t{0} << (known - 64);
  }
  return first_bit(lo, hi);
}

// Each block is looked at with the next, so that a balance, and an account's
// first 16 bytes, are seen whole; it goes by its masks where both blocks are
// the text's and sound, else token by token (docs/INTERNALS.md, "The block scanner").
template <typename Machine, bool form>
inline Skipped scan(const char* text, std::size_t size, const Account& account,
                    std::size_t max_record) {
  constexpr std::size_t kView = 2 * kBlock + 16;  // what each step reads
  Scan scan;
  if (size == 0) {
    scan.out.ran_out = true;
    return scan.out;
  }
  // The text's last bytes, with room after them: no load reads past its end.
  alignas(64) char tail[kView + kBlock];
  auto view = [&](std::size_t pos) -> const char* {
    if (pos + kView <= size) return text + pos;
    std::memset(tail, 0, sizeof tail);
    std::memcpy(tail, text + pos, size - pos);
    return tail;
  };
  Carry carry;
  unsigned phase = 0;  // how many tokens of the record being read began before the block
  Block cur = block_at<Machine>(view(0), form, carry);
  // Only a first token that begins and ends as the account does, where the
  // view shows its end, may be the account's.
  // Copied here, so that nothing the loop stores can be taken to change them.
  const std::size_t account_size = account.size;
  const char account_first = account.first[0], account_last = account.last;
  const bool filter_last = account_size > 0 && account_size <= kBlock + 16;
  const bool filter_blank = account_size > 0 && account_size < kBlock;
  std::size_t record_start = 0;
  // The last balance skipped, whose end, where the skip ends, is looked for
  // only when the scan stops, or goes token by token.
  constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t last_balance = kNone;
  auto settle = [&] {
    if (last_balance == kNone) return;
    // Digits, nine at most, then a blank, all in the text.
    std::size_t end = last_balance;
    while (static_cast<unsigned char>(text[end]) - unsigned{'0'} <= 9) ++end;
    scan.out.end = form ? end + 2 : end;
    last_balance = kNone;
  };
  std::size_t pos = 0;
  for (; pos + kView <= size; pos += kBlock) {
    const char* p = text + pos;
    const Block next = block_at<Machine>(p + kBlock, form, carry);
    const std::uint64_t firsts = Machine::deposit(kFirstsAt[phase], cur.starts);
    const std::uint64_t balances = Machine::deposit(kBalancesAt[phase], cur.starts);
    phase = kFifths[phase + static_cast<unsigned>(std::popcount(cur.starts))];
    if (form && (cur.unsound | (firsts ^ cur.line_starts) | next.unsound) != 0) [[unlikely]] {
      settle();
      scan.record_start = record_start;
      if (careful_step(p, pos, cur, next, firsts, balances, 2 * kBlock,
                       first_unsound(cur, next, firsts, 2 * kBlock), account, max_record, form,
                       scan)) {
        return scan.out;
      }
      record_start = scan.record_start;
      cur = next;
      continue;
    }
    std::uint64_t maybe = firsts;
    if (account_size > 0) {
      maybe &= Machine::equal(p, account_first);
      if (filter_last) maybe &= Machine::equal(p + account_size - 1, account_last);
      if (filter_blank) {
        maybe &= bits_from(cur.blank, next.blank, static_cast<unsigned>(account_size));
      }
    }
    // The balances' bytes at once: a balance's first bit added to its run of
    // token bytes carries through it, flipping the run and the blank after.
    const std::uint64_t tokens_lo = ~cur.blank, tokens_hi = ~next.blank;
    const std::uint64_t sum_lo = tokens_lo + balances;
    const std::uint64_t sum_hi = tokens_hi + (sum_lo < tokens_lo ? 1 : 0);
    const std::uint64_t flip_lo = sum_lo ^ tokens_lo, flip_hi = sum_hi ^ tokens_hi;
    const std::uint64_t span_lo = flip_lo & tokens_lo, span_hi = flip_hi & tokens_hi;
    // Each a digit, at most nine of them: the tenth byte from a balance's
    // first is no longer the balance's.
    std::uint64_t unusual = maybe | (span_lo & cur.not_digit) | (span_hi & next.not_digit) |
                            (balances << 9 & span_lo) | (balances >> 55 & span_hi);
    if (form) {
      // No leading zero, and "\r" after it.
      unusual |= balances & cur.zero & (tokens_lo >> 1 | tokens_hi << 63);
      unusual |= (flip_lo & ~tokens_lo & ~cur.cr) | (flip_hi & ~tokens_hi & ~next.cr);
    }
    // A record is at most max_record bytes: where the first record ending here
    // began too long ago (in a block before), it is measured token by token.
    if (unusual != 0 || pos + 2 * kBlock - record_start > max_record) [[unlikely]] {
      settle();
      scan.record_start = record_start;
      if (careful_step(p, pos, cur, next, firsts, balances, 2 * kBlock, 128, account, max_record,
                       form, scan)) {
        return scan.out;
      }
      record_start = scan.record_start;
      cur = next;
      continue;
    }
    // In the rewrite form, with nothing unsound, a "\r" is followed by "\n".
    if (balances != 0) last_balance = pos + 63 - static_cast<unsigned>(std::countl_zero(balances));
    if (firsts != 0) {
      record_start = pos + 63 - static_cast<unsigned>(std::countl_zero(firsts));
    }
    cur = next;
  }
  settle();
  scan.record_start = record_start;
  for (; pos < size; pos += kBlock) {
    const char* p = view(pos);
    // The bytes of the two blocks that are the text's: past them nothing is known.
    const unsigned known = static_cast<unsigned>(std::min<std::size_t>(size - pos, 2 * kBlock));
    const Block next = block_at<Machine>(p + kBlock, form, carry);
    const std::uint64_t firsts = Machine::deposit(kFirstsAt[phase], cur.starts);
    const std::uint64_t balances = Machine::deposit(kBalancesAt[phase], cur.starts);
    phase = kFifths[phase + static_cast<unsigned>(std::popcount(cur.starts))];
    const unsigned unsound = form ? first_unsound(cur, next, firsts, known) : 128;
    if (careful_step(p, pos, cur, next, firsts, balances, known, unsound, account, max_record, form,
                     scan)) {
      return scan.out;
    }
    cur = next;
  }
  scan.out.ran_out = true;
  return scan.out;
}

}  // namespace bank::block_scan
