// SPDX-License-Identifier: MIT
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace bank::testing {

ProcessResult run_process(const std::string& binary, const std::string& cwd,
                          const std::string& input, const std::vector<std::string>* env,
                          const std::vector<std::string>& args) {
  ProcessOptions options;
  options.env = env;
  options.args = args;
  return run_process(binary, cwd, input, options);
}

ProcessResult run_process(const std::string& binary, const std::string& cwd,
                          const std::string& input, const ProcessOptions& options) {
  // The program may stop reading before all of its input is written.
  ::signal(SIGPIPE, SIG_IGN);
  ProcessResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  std::vector<char*> envp;
  if (options.env) {
    for (const std::string& entry : *options.env) {
      envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
  }
  std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
  for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    if (options.capture_errors) ::dup2(err_pipe[1], STDERR_FILENO);
    // Nothing but the three standard streams is handed on, whatever the test
    // runner left open: a limit of descriptors then means what it says.
    ::close_range(3, ~0U, 0);
    if (options.closed_descriptor) ::close(*options.closed_descriptor);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (options.without_proc &&
        (::unshare(CLONE_NEWNS) != 0 ||
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         ::mount("none", "/proc", "tmpfs", 0, "size=4k") != 0)) {
      ::_exit(127);
    }
    if (options.address_space_limit) {
      struct rlimit limit = {static_cast<rlim_t>(*options.address_space_limit),
                             static_cast<rlim_t>(*options.address_space_limit)};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
    }
    if (options.open_files_limit) {
      struct rlimit limit = {*options.open_files_limit, *options.open_files_limit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
    }
    if (options.user_and_group) {
      gid_t groups[1] = {options.supplementary_group.value_or(0)};
      if (::setgroups(options.supplementary_group ? 1 : 0, groups) != 0 ||
          ::setgid(options.user_and_group->second) != 0 ||
          ::setuid(options.user_and_group->first) != 0) {
        ::_exit(127);
      }
    }
    ::execve(binary.c_str(), argv.data(), options.env ? envp.data() : environ);
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  const auto deadline =
      std::chrono::steady_clock::now() + options.timeout.value_or(std::chrono::hours(24));
  // Feed the input and collect the output together, so that neither side
  // blocks on a full pipe.
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  char buffer[65536];
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  // Takes in what one of the outputs has; closes it at its end.
  auto read_from = [&](int* fd, std::string* into) {
    ssize_t r = ::read(*fd, buffer, sizeof buffer);
    if (r > 0) {
      into->append(buffer, static_cast<std::size_t>(r));
      return;
    }
    if (r < 0 && errno == EINTR) return;
    ::close(*fd);
    *fd = -1;
  };
  // Until the program has closed both outputs, which it does when it ends
  // (or at once, the one it was started without).
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // poll skips the descriptors that are -1.
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    int n = ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (out_fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      read_from(&out_fd, &result.output);
    }
    if (err_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      read_from(&err_fd, &result.errors);
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  // What is left of the outputs of a program that was killed.
  while (out_fd >= 0) read_from(&out_fd, &result.output);
  while (err_fd >= 0) read_from(&err_fd, &result.errors);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace bank::testing
