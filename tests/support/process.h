// Runs the built program as a separate process, the way a user does.
#pragma once

#include <string>
#include <vector>

namespace bank::testing {

struct ProcessResult {
  std::string output;
  int exit_status = -1;  // -1 unless the process exited normally
  int signal = 0;
};

// Starts `binary` in `cwd` with `input` on standard input; waits for it.
// `env` replaces the environment when given (entries "NAME=value"); `args`
// are the arguments after the program's name.
ProcessResult run_process(const std::string& binary, const std::string& cwd,
                          const std::string& input, const std::vector<std::string>* env = nullptr,
                          const std::vector<std::string>& args = {});

}  // namespace bank::testing
