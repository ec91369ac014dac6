// SPDX-License-Identifier: MIT
// The block scanner with AVX2 and BMI2: masks 32 bytes at a time, and pdep. A
// target for each function, flattened into scan_avx2: with -mavx2 for the file,
// the linker could keep its copies of the headers' inline functions for all.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#include "store/file/block_scan.h"
#include "store/file/line_scan.h"
#include "store/file/record_scan.h"

// Every function here that uses an intrinsic names this list, since the compiler inlines an
// intrinsic only into a function whose target has its instruction set.
#define BANK_AVX2 "avx2,bmi,bmi2,popcnt,lzcnt"

namespace bank::block_scan {
namespace {

struct Avx2 {
  [[gnu::target(BANK_AVX2)]] static std::uint64_t bits(__m256i v) {
    // The cast to 32 bits comes first: movemask returns an int, and with byte 31 set it would be
    // negative and widen into ones in bits 32 to 63.
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(v)));
  }
  [[gnu::target(BANK_AVX2)]] static Masks masks(const char* p, bool form) {
    Masks m;
    for (int i = 0; i < 2; ++i) {
      __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
      __m256i space = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(' '));
      __m256i from_tab = _mm256_sub_epi8(bytes, _mm256_set1_epi8('\t'));
      // AVX2 has no unsigned byte comparison, so min(x, 4) == x stands for x <= 4. "\r" is 13 - 9
      // = 4 and passes; 14 gives 5 and fails; 8 wraps to 255 and fails.
      __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(from_tab, _mm256_set1_epi8(4)), from_tab);
      __m256i from_zero = _mm256_sub_epi8(bytes, _mm256_set1_epi8('0'));
      __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(from_zero, _mm256_set1_epi8(9)), from_zero);
      const int at = 32 * i;
      m.blank |= bits(_mm256_or_si256(space, control)) << at;
      // The complement also sets the upper 32 bits; uncut, the first pass would mark bytes 32 to
      // 63 as no digits whatever they hold.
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
    // Source bit n lands on the n-th set bit of the mask, counted from 0: source 0b101 into mask
    // 0b11010 gives 0b10010.
    return _pdep_u64(source, mask);
  }
  [[gnu::target(BANK_AVX2)]] static std::uint64_t equal(const char* p, char c) {
    const __m256i wanted = _mm256_set1_epi8(c);
    __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    // The shift binds tighter than the "|", so only the upper half moves to bits 32 to 63.
    return bits(_mm256_cmpeq_epi8(lo, wanted)) | bits(_mm256_cmpeq_epi8(hi, wanted)) << 32;
  }
};

}  // namespace

// Callers must first know that the processor has these instructions, as scanners_of_this_processor
// checks; flatten draws the templates' calls into this target.
[[gnu::target(BANK_AVX2), gnu::flatten]] Skipped scan_avx2(const char* text, std::size_t size,
                                                           const Account& account,
                                                           std::size_t max_record, bool form) {
  return form ? scan_lines<Avx2>(text, size, account, max_record)
              : scan<Avx2, false>(text, size, account, max_record);
}

}  // namespace bank::block_scan
#endif
