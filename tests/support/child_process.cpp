// SPDX-License-Identifier: MIT
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace bank::testing {

namespace {

// In the child between fork and exec: only async-signal-safe calls.
void limit_file_size(std::uint64_t bytes) {
  // The hard limit is lowered along with the soft one, so an unprivileged program cannot raise it
  // again.
  struct rlimit limit = {static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  struct rlimit no_core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // An ignored signal stays ignored across exec, and a blocked one blocked.
  ::signal(SIGXFSZ, SIG_DFL);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, SIGXFSZ);
  ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
}

}  // namespace

// Nothing is thrown on failure. Without pipes or a fork pid_ stays -1, and wait() then returns at
// once with exit_status -1; a failed chdir or exec shows up as exit status 127.
ChildProcess::ChildProcess(const std::string& binary, const std::string& cwd,
                           std::optional<std::uint64_t> file_size_limit,
                           const std::vector<std::string>& args, const std::string& errors_file) {
  // Built before the fork, since allocating memory in the child would not be async-signal-safe.
  // The pointers borrow from `binary` and `args`, which outlive the exec.
  std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // A child that stops reading must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2];
  // dup2 clears close-on-exec on its copies, so the program keeps just its standard streams. If it
  // inherited the write end of its own input, it would never see that input end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return;
  }
  int errors_fd = -1;
  if (!errors_file.empty()) {
    errors_fd = ::open(errors_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    if (errors_fd >= 0) ::dup2(errors_fd, STDERR_FILENO);
    // This comes before the exec, so a relative `binary` is looked up from `cwd`.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (file_size_limit) limit_file_size(*file_size_limit);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The child's ends are closed here too; a write end left open in the test would keep reads of
  // out_fd_ from ever reaching the end of output.
  if (errors_fd >= 0) ::close(errors_fd);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // The kill comes first so that the output ends and this wait can finish. The empty sink
    // discards what is left.
    wait([](std::string_view) {});
  }
  close_input();
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool ChildProcess::send(std::string_view bytes) {
  // A write may take only part of the bytes, so the rest is sent in further rounds. With SIGPIPE
  // ignored, a closed reader shows as a failed write.
  while (!bytes.empty()) {
    ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  // Makes a second call harmless, such as the destructor's after a test's own.
  in_fd_ = -1;
}

bool ChildProcess::read_until(std::string_view text, std::chrono::milliseconds timeout) {
  // Fixed once, so output that trickles in does not extend the timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    // Searches the collected output rather than the latest piece, so a text split between reads is
    // found: "ab" then "cd" holds "bc" at 1, and the next search starts at 3.
    std::size_t at = output_.find(text, searched_);
    if (at != std::string::npos) {
      searched_ = at + text.size();
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd = {out_fd_, POLLIN, 0};
    int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
  }
}

long ChildProcess::peak_memory_kib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the blanks after the label and stops at the unit. Once the child is reaped, pid_
    // is -1, no such file opens, and the result is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void ChildProcess::kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

// Output is drained before waitpid, because a child blocked on a full pipe would never exit. The
// input is left open, so a child that reads to its end needs close_input() first.
ChildProcess::Ended ChildProcess::wait(const std::function<void(std::string_view)>& sink) {
  Ended ended;
  if (pid_ <= 0) return ended;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (sink) {
      sink(std::string_view(buffer, static_cast<std::size_t>(n)));
    } else {
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // The system may reuse the number after reaping; -1 keeps kill() and the destructor from
  // signalling another process.
  pid_ = -1;
  if (WIFEXITED(status)) ended.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  return ended;
}

}  // namespace bank::testing
