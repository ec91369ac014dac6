// SPDX-License-Identifier: MIT
// libFuzzer target: arbitrary bytes as the user file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/properties.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string fault =
      bank::fuzz::user_file_fault(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!fault.empty()) {
    std::fprintf(stderr, "user file fault: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
