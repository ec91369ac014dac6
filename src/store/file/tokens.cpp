// SPDX-License-Identifier: MIT
#include "store/file/tokens.h"

#include <algorithm>
#include <array>
#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace bank {
namespace {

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
constexpr std::array<std::uint64_t, 5> kEveryFifth = [] {
  std::array<std::uint64_t, 5> out = {};
  for (int i = 0; i < 64; ++i) out[i % 5] |= std::uint64_t{1} << i;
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

// ---- The masks, and the bit deposit, on each kind of processor.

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

#if defined(__x86_64__)
#define BANK_AVX2 "avx2,bmi,bmi2,popcnt,lzcnt"
#define BANK_AVX512 "avx512f,avx512bw,avx2,bmi,bmi2,popcnt,lzcnt"

struct Avx2 {
  [[gnu::target(BANK_AVX2)]] static std::uint64_t bits(__m256i v) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(v)));
  }
  [[gnu::target(BANK_AVX2)]] static Masks masks(const char* p, bool form) {
    Masks m;
    for (int i = 0; i < 2; ++i) {
      __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
      __m256i space = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(' '));
      __m256i from_tab = _mm256_sub_epi8(bytes, _mm256_set1_epi8('\t'));
      __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(from_tab, _mm256_set1_epi8(4)), from_tab);
      __m256i from_zero = _mm256_sub_epi8(bytes, _mm256_set1_epi8('0'));
      __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(from_zero, _mm256_set1_epi8(9)), from_zero);
      const int at = 32 * i;
      m.blank |= bits(_mm256_or_si256(space, control)) << at;
      m.not_digit |= (~bits(digit) & 0xFFFFFFFF) << at;
      if (form) {
        m.space |= bits(space) << at;
        m.cr |= bits(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\r'))) << at;
        m.lf |= bits(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\n'))) << at;
        m.zero |= bits(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('0'))) << at;
      }
    }
    return m;
  }
  [[gnu::target(BANK_AVX2)]] static std::uint64_t deposit(std::uint64_t source,
                                                          std::uint64_t mask) {
    return _pdep_u64(source, mask);
  }
  [[gnu::target(BANK_AVX2)]] static std::uint64_t equal(const char* p, char c) {
    const __m256i wanted = _mm256_set1_epi8(c);
    __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    return bits(_mm256_cmpeq_epi8(lo, wanted)) | bits(_mm256_cmpeq_epi8(hi, wanted)) << 32;
  }
};

struct Avx512 {
  [[gnu::target(BANK_AVX512)]] static Masks masks(const char* p, bool form) {
    __m512i bytes = _mm512_loadu_si512(p);
    __mmask64 space = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(' '));
    __mmask64 control =
        _mm512_cmple_epu8_mask(_mm512_sub_epi8(bytes, _mm512_set1_epi8('\t')), _mm512_set1_epi8(4));
    __mmask64 digit =
        _mm512_cmple_epu8_mask(_mm512_sub_epi8(bytes, _mm512_set1_epi8('0')), _mm512_set1_epi8(9));
    Masks m;
    m.blank = space | control;
    m.not_digit = ~digit;
    if (form) {
      m.space = space;
      m.cr = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\r'));
      m.lf = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\n'));
      m.zero = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('0'));
    }
    return m;
  }
  [[gnu::target(BANK_AVX512)]] static std::uint64_t deposit(std::uint64_t source,
                                                            std::uint64_t mask) {
    return _pdep_u64(source, mask);
  }
  [[gnu::target(BANK_AVX512)]] static std::uint64_t equal(const char* p, char c) {
    return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), _mm512_set1_epi8(c));
  }
};
#endif

// ---- The scan.

// A block's masks as the scan uses them, and what carries from one block to
// the next.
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

// The pattern of every fifth token, from where the count stands: the tokens
// of a block that begin a record, and those that begin a balance, when
// `phase` tokens of the record being read began before the block.
constexpr std::array<std::uint64_t, 5> kFirstsAt = {kEveryFifth[0], kEveryFifth[4], kEveryFifth[3],
                                                    kEveryFifth[2], kEveryFifth[1]};
constexpr std::array<std::uint64_t, 5> kBalancesAt = {
    kEveryFifth[4], kEveryFifth[3], kEveryFifth[2], kEveryFifth[1], kEveryFifth[0]};
// (phase + tokens) % 5, for up to 4 + 64.
constexpr std::array<unsigned char, 69> kFifths = [] {
  std::array<unsigned char, 69> out = {};
  for (unsigned i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i % 5);
  return out;
}();

// Where the record being read began, and what the scan has found so far.
struct Scan {
  Skipped out;
  std::size_t record_start = 0;
};

// The tokens that begin in the block at `pos` (at `p` in memory), one by one,
// with nothing taken for granted: `known` bytes of the two blocks are the
// text's, and in the rewrite form the first that cannot stand where it is is
// at `unsound`. True where the scan stops here.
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

// Each block is looked at with the block after it, so that a token that
// begins in one and ends in the next is seen whole: a balance, and the first
// 16 bytes of an account number, end within 17 bytes of where they begin.
// Where both blocks are the text's and nothing in them is unsound, a block
// goes by its masks, each kind of check in a loop of its own; elsewhere it
// goes token by token, by careful_step.
template <typename Machine, bool form>
inline Skipped scan(const char* text, std::size_t size, const Account& account,
                    std::size_t max_record) {
  constexpr std::size_t kView = 2 * kBlock + 16;  // what each step reads
  Scan scan;
  if (size == 0) {
    scan.out.ran_out = true;
    return scan.out;
  }
  // The last bytes of the text, with room after them: loads there never read
  // past its end.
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
    // The balances' tokens, all at once: adding a balance's first bit to the
    // run of token bytes it begins carries through the run, and flips it and
    // the blank after it.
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
    // A record is at most max_record bytes. The records whose balances are
    // in this block began in it, but for the first, which began where the
    // last record of the block before began, or in this block: where that
    // was too long ago, the record is measured token by token.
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

// Lines of the rewrite form, by a check made for them alone: where the
// separators of a line (its spaces and its line feed) are exactly four spaces
// and then the "\n" of a "\r\n", every fifth separator, by a bit deposit, is a
// line feed; a balance begins after every fourth, and runs in digits to the
// "\r". Each block is looked at with the block before it, for the balances
// that begin there, and only lines that end in it are taken. Wherever
// anything is otherwise, or the text ends, the scan above goes on from the
// last line taken, token by token where it must: it alone says what is
// skipped around anything unusual.
template <typename Machine>
inline Skipped scan_lines(const char* text, std::size_t size, const Account& account,
                          std::size_t max_record) {
  constexpr std::size_t kLook = kBlock + 80;  // what each step reads from its block on
  // The separators of a line that are its line feed, and the spaces after
  // which balances begin, when `phase` separators of the line being read came
  // before the block.
  constexpr std::array<std::uint64_t, 5> kFifthsAt = {
      kEveryFifth[4], kEveryFifth[3], kEveryFifth[2], kEveryFifth[1], kEveryFifth[0]};
  constexpr std::array<std::uint64_t, 5> kFourthsAt = {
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

using ScanFunction = Skipped (*)(const char*, std::size_t, const Account&, std::size_t, bool);

Skipped scan_portable(const char* text, std::size_t size, const Account& account,
                      std::size_t max_record, bool form) {
  return form ? scan_lines<Portable>(text, size, account, max_record)
              : scan<Portable, false>(text, size, account, max_record);
}

#if defined(__x86_64__)
[[gnu::target(BANK_AVX2), gnu::flatten]] Skipped scan_avx2(const char* text, std::size_t size,
                                                           const Account& account,
                                                           std::size_t max_record, bool form) {
  return form ? scan_lines<Avx2>(text, size, account, max_record)
              : scan<Avx2, false>(text, size, account, max_record);
}

[[gnu::target(BANK_AVX512), gnu::flatten]] Skipped scan_avx512(const char* text, std::size_t size,
                                                               const Account& account,
                                                               std::size_t max_record, bool form) {
  return form ? scan_lines<Avx512>(text, size, account, max_record)
              : scan<Avx512, false>(text, size, account, max_record);
}

// AMD's processors before Zen 3 (and Hygon's, made from Zen) run pdep in
// microcode, some hundred times slower than one instruction: the portable
// deposit is faster there.
bool deposit_is_slow() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return true;
  char vendor[13] = {};
  std::memcpy(vendor, &ebx, 4);
  std::memcpy(vendor + 4, &edx, 4);
  std::memcpy(vendor + 8, &ecx, 4);
  if (std::strcmp(vendor, "AuthenticAMD") != 0 && std::strcmp(vendor, "HygonGenuine") != 0) {
    return false;
  }
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return true;
  unsigned family = (eax >> 8) & 0xF;
  if (family == 0xF) family += (eax >> 20) & 0xFF;
  return family < 0x19;
}
#endif

std::vector<Scanner> scanners_of_this_processor() {
  std::vector<Scanner> out = {Scanner::portable};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") && !deposit_is_slow()) {
    if (__builtin_cpu_supports("avx2")) out.push_back(Scanner::avx2);
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f")) {
      out.push_back(Scanner::avx512);
    }
  }
#endif
  return out;
}

const std::vector<Scanner>& available() {
  static const std::vector<Scanner> scanners = scanners_of_this_processor();
  return scanners;
}

std::atomic<Scanner>& chosen() {
  static std::atomic<Scanner> scanner{available().back()};
  return scanner;
}

ScanFunction function_of(Scanner scanner) {
  switch (scanner) {
    case Scanner::portable:
      return scan_portable;
#if defined(__x86_64__)
    case Scanner::avx2:
      return scan_avx2;
    case Scanner::avx512:
      return scan_avx512;
#else
    default:
      break;
#endif
  }
  return scan_portable;
}

}  // namespace

const char* scanner_name(Scanner scanner) {
  switch (scanner) {
    case Scanner::portable:
      return "portable";
    case Scanner::avx2:
      return "avx2";
    case Scanner::avx512:
      return "avx512";
  }
  return "?";
}

std::vector<Scanner> available_scanners() { return available(); }

Scanner scanner_in_use() { return chosen().load(std::memory_order_relaxed); }

void use_scanner(Scanner scanner) { chosen().store(scanner, std::memory_order_relaxed); }

Skipped skip_records(std::string_view text, std::string_view zhanghu, std::size_t max_record,
                     Skip how) {
  const Account account(zhanghu);
  return function_of(scanner_in_use())(text.data(), text.size(), account, max_record,
                                       how == Skip::rewrite_form);
}

}  // namespace bank
