// SPDX-License-Identifier: MIT
// The block scanner's choice at run time: the fastest this processor runs. A new
// instruction set is a scanner_<name>.cpp, its Scanner, and its lines here.
#include <atomic>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "store/file/block_scan.h"
#include "store/file/tokens.h"

namespace bank {
namespace {

using block_scan::ScanFunction;

#if defined(__x86_64__)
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
      return block_scan::scan_portable;
#if defined(__x86_64__)
    case Scanner::avx2:
      return block_scan::scan_avx2;
    case Scanner::avx512:
      return block_scan::scan_avx512;
#else
    default:
      break;
#endif
  }
  return block_scan::scan_portable;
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
  const block_scan::Account account(zhanghu);
  return function_of(scanner_in_use())(text.data(), text.size(), account, max_record,
                                       how == Skip::rewrite_form);
}

}  // namespace bank
