// SPDX-License-Identifier: MIT
// Runs the built program as a separate process, the way a user does.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bank::testing {

struct ProcessResult {
  std::string output;
  std::string errors;    // standard error, where ProcessOptions::capture_errors
  int exit_status = -1;  // -1 unless the process exited normally
  int signal = 0;
};

// How the program is started, beyond its input and folder.
struct ProcessOptions {
  const std::vector<std::string>* env = nullptr;  // replaces the environment
  std::vector<std::string> args;                  // after the program's name
  bool capture_errors = false;                    // else standard error stays the test's own
  // A limit of its address space in bytes, as a shell's `ulimit -v` sets.
  std::optional<std::uint64_t> address_space_limit;
  // A limit of its open descriptors, as `ulimit -n` sets.
  std::optional<unsigned> open_files_limit;
  // Runs it as this user and group (the test runs as root).
  std::optional<std::pair<unsigned, unsigned>> user_and_group;
  std::optional<unsigned> supplementary_group;  // with user_and_group
  // Starts it with this standard descriptor (0, 1 or 2) closed, as a shell's
  // `<&-`, `>&-` or `2>&-` does: it then reads no input, or none of its
  // output or errors is seen.
  std::optional<int> closed_descriptor;
  // Runs it where /proc shows nothing, as in a chroot without it: an empty
  // file system is mounted over /proc in a mount namespace of its own.
  bool without_proc = false;
  // Kills it with SIGKILL when it has not ended by then.
  std::optional<std::chrono::milliseconds> timeout;
};
ProcessResult run_process(const std::string& binary, const std::string& cwd,
                          const std::string& input, const ProcessOptions& options);

// Starts `binary` in `cwd` with `input` on standard input; waits for it.
// `env` replaces the environment when given (entries "NAME=value"); `args`
// are the arguments after the program's name.
ProcessResult run_process(const std::string& binary, const std::string& cwd,
                          const std::string& input, const std::vector<std::string>* env = nullptr,
                          const std::vector<std::string>& args = {});

}  // namespace bank::testing
