// SPDX-License-Identifier: MIT
// The built program as a running child process that a test talks to step by
// step: send some input, wait for a prompt, send more, kill it at a chosen
// moment. (run_process in process.h is the one-shot form.)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bank::testing {

class ChildProcess {
 public:
  // Starts `binary` in `cwd`, its standard input and output connected to the
  // test; standard error stays the test's own. With `file_size_limit`, it
  // runs as under a shell's `ulimit -f`: no file of it grows past that many
  // bytes, and a write past the limit raises SIGXFSZ, whose action is the
  // default (whatever the test's own is) and dumps no core.
  // `args` come after the program's name. With `errors_file`, standard
  // error goes to that file (made anew) instead.
  ChildProcess(const std::string& binary, const std::string& cwd,
               std::optional<std::uint64_t> file_size_limit = std::nullopt,
               const std::vector<std::string>& args = {}, const std::string& errors_file = {});
  ~ChildProcess();  // kills a child still running, and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all of `bytes` to the child's standard input; false when the child
  // no longer reads it.
  bool send(std::string_view bytes);
  void close_input();
  // Collects output until it holds `text` after the point reached by the last
  // call; false at the end of output or after `timeout`.
  bool read_until(std::string_view text, std::chrono::milliseconds timeout);
  void kill(int signal);

  // The program's peak resident memory so far, from /proc (the figure that
  // wait4 gives would also count the test's own memory, which the child
  // shares between fork and exec). 0 when it cannot be read.
  long peak_memory_kib() const;

  struct Ended {
    int exit_status = -1;  // -1 unless it exited normally
    int signal = 0;
  };
  // Reads the rest of the output, handing each piece to `sink` when one is
  // given (and keeping none of it) or else keeping it; then reaps the child.
  Ended wait(const std::function<void(std::string_view)>& sink = nullptr);

  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string output_;
  std::size_t searched_ = 0;
};

}  // namespace bank::testing
