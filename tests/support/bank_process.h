// SPDX-License-Identifier: MIT
// The built program run as its users run it, for the tests declared with
// RUNS_BANK, which give its path as BANK_BINARY.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace bank::testing {

// The program in `dir` with `args`, fed `input`; its standard error apart
// from its output, a minute at most.
inline ProcessResult run_bank(const TempDir& dir, const std::vector<std::string>& args,
                              const std::string& input = "") {
  ProcessOptions options;
  options.args = args;
  options.capture_errors = true;
  options.timeout = std::chrono::seconds(60);
  return run_process(BANK_BINARY, dir.path(), input, options);
}

}  // namespace bank::testing
