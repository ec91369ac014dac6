#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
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
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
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
  int err_fd = err_pipe[0];
  // Takes in what standard error has; closes it at its end.
  auto read_errors = [&] {
    ssize_t r = ::read(err_fd, buffer, sizeof buffer);
    if (r > 0) {
      result.errors.append(buffer, static_cast<std::size_t>(r));
      return;
    }
    ::close(err_fd);
    err_fd = -1;
  };
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    int n =
        ::poll(fds, in_fd >= 0 ? 3 : 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (err_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) read_errors();
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(out_pipe[0], buffer, sizeof buffer);
      if (r <= 0) break;
      result.output.append(buffer, static_cast<std::size_t>(r));
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_pipe[0]);
  // What is left of standard error, once the program has ended.
  while (err_fd >= 0) read_errors();
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace bank::testing
