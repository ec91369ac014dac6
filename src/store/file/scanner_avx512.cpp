// SPDX-License-Identifier: MIT
// The block scanner with AVX-512 (F, BW) and BMI2: a mask is one compare into a
// mask register. A target for each function, as in scanner_avx2.cpp.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#include "store/file/block_scan.h"
#include "store/file/line_scan.h"
#include "store/file/record_scan.h"

// The byte comparisons into a 64-bit mask need avx512bw; avx512f alone has them only for wider
// elements.
#define BANK_AVX512 "avx512f,avx512bw,avx2,bmi,bmi2,popcnt,lzcnt"

namespace bank::block_scan {
namespace {

// Offers the scan templates the same operations as Avx2, but needs no bits(): a comparison already
// yields bit i for byte i of the whole block.
struct Avx512 {
  [[gnu::target(BANK_AVX512)]] static Masks masks(const char* p, bool form) {
    __m512i bytes = _mm512_loadu_si512(p);
    __mmask64 space = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(' '));
    // An unsigned comparison after the subtraction tests both ends of the range: tab to "\r"
    // become 0 to 4, and lower bytes wrap to large values. A space gives 23, so it has its own
    // mask.
    __mmask64 control =
        _mm512_cmple_epu8_mask(_mm512_sub_epi8(bytes, _mm512_set1_epi8('\t')), _mm512_set1_epi8(4));
    __mmask64 digit =
        _mm512_cmple_epu8_mask(_mm512_sub_epi8(bytes, _mm512_set1_epi8('0')), _mm512_set1_epi8(9));
    Masks m;
    m.blank = space | control;
    // All 64 bits belong to the block, so the complement needs no trimming as it does with AVX2.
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
    // Source bits beyond the number of set bits in the mask are dropped, so a pattern for 64
    // tokens suits a block with fewer.
    return _pdep_u64(source, mask);
  }
  [[gnu::target(BANK_AVX512)]] static std::uint64_t equal(const char* p, char c) {
    return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), _mm512_set1_epi8(c));
  }
};

}  // namespace

// Listed last by scanners_of_this_processor, so it is the default wherever it is offered.
[[gnu::target(BANK_AVX512), gnu::flatten]] Skipped scan_avx512(const char* text, std::size_t size,
                                                               const Account& account,
                                                               std::size_t max_record, bool form) {
  return form ? scan_lines<Avx512>(text, size, account, max_record)
              : scan<Avx512, false>(text, size, account, max_record);
}

}  // namespace bank::block_scan
#endif
