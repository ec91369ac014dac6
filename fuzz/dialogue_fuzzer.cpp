// SPDX-License-Identifier: MIT
// libFuzzer target: arbitrary bytes as standard input to the whole dialogue,
// run in-process against a directory of its own.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/properties.h"

namespace {

// A directory for the whole fuzzing run, in memory where the machine has it:
// every change of the user file is synced, and on a disk that is slow.
// It is never destroyed: the handler that removes it at exit runs after the
// destructors of statics made before the handler was registered.
const std::string& directory() {
  static const std::string* dir = [] {
    std::string base = ::access("/dev/shm", W_OK) == 0
                           ? std::string("/dev/shm")
                           : std::filesystem::temp_directory_path().string();
    auto* made = new std::string(base + "/bank-fuzz-XXXXXX");
    if (::mkdtemp(made->data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(directory()); });
    return made;
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string fault = bank::fuzz::dialogue_fault(
      std::string_view(reinterpret_cast<const char*>(data), size), directory());
  if (!fault.empty()) {
    std::fprintf(stderr, "dialogue fault: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
