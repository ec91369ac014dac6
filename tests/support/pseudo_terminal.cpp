// SPDX-License-Identifier: MIT
#include "support/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace bank::testing {
namespace {

// Only a bound against hanging forever on a fault; no test depends on it.
constexpr auto kLimit = std::chrono::seconds(10);

// Whole milliseconds left until the deadline, never below 0, because poll takes a negative timeout
// as a wait without end. The cast drops fractions, so 0.4 ms left already counts as the limit
// reached.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

PseudoTerminal::PseudoTerminal(const std::vector<std::string>& argv, const std::string& cwd,
                               const std::vector<std::string>& env) {
  // Both arrays only borrow the strings of argv and env. They are filled before the fork, so the
  // child has nothing left to allocate, and each ends in the null pointer that execve needs.
  std::vector<char*> args, envp;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  struct winsize size = {};
  size.ws_row = 24;
  size.ws_col = 80;
  // No termios given: the terminal starts in the kernel's defaults, the cooked
  // mode with echo that a user's terminal has.
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ == 0) {
    // Programs killed by SIGQUIT on purpose leave no core dumps behind.
    struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // _exit leaves without running the exit handlers or flushing the stdio buffers that the child
    // copied from the test. A start that fails here still counts as started for the parent; it
    // shows as exit status 127.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // Without a child, closed_ keeps read_some from polling a descriptor that does not exist.
  if (pid_ < 0) {
    master_ = -1;
    closed_ = true;
    return;
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PseudoTerminal::~PseudoTerminal() {
  // pid_ stays positive until wait_exit has reaped the program, so the signal cannot reach a
  // process that has since been given the same number. A program that has already ended still
  // needs the waitpid here.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (master_ >= 0) ::close(master_);
}

void PseudoTerminal::type(std::string_view keys) {
  while (!keys.empty()) {
    // The terminal may take only part of the keys; the loop goes on with the rest. After an error
    // other than EINTR the rest is dropped without a report.
    ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

// True means that more may come, not that something was read: a timeout and an interrupted call
// give true as well. Callers that loop must therefore watch their own deadline.
bool PseudoTerminal::read_some(int timeout_ms) {
  if (closed_) return false;
  pollfd fd = {master_, POLLIN, 0};
  int ready = ::poll(&fd, 1, timeout_ms);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char buffer[4096];
  ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  // Once the last holder of the program's side has closed it, the master gives
  // EIO (Linux) or the end of file.
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  screen_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> PseudoTerminal::wait_for(std::string_view text) {
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    // Each round searches again from the cursor, so a text split over two reads is still found.
    // With "Name: " on the screen, the cursor at 0 and ": " wanted, it returns "Name" and leaves
    // the cursor at 6.
    std::size_t at = screen_.find(text, cursor_);
    if (at != std::string::npos) {
      std::string between = screen_.substr(cursor_, at - cursor_);
      cursor_ = at + text.size();
      return between;
    }
    int left = remaining_ms(deadline);
    if (left == 0 || !read_some(left)) return std::nullopt;
  }
}

std::string PseudoTerminal::take_shown() {
  while (!closed_) {
    pollfd fd = {master_, POLLIN, 0};
    // A timeout of 0 only asks what is there now. A closed program side also wakes poll; read_some
    // then sets closed_, which ends the loop.
    if (::poll(&fd, 1, 0) <= 0) break;
    read_some(0);
  }
  std::string shown = screen_.substr(cursor_);
  cursor_ = screen_.size();
  return shown;
}

struct termios PseudoTerminal::settings() const {
  struct termios current = {};
  ::tcgetattr(master_, &current);
  return current;
}

bool PseudoTerminal::wait_for_settings(
    const std::function<bool(const struct termios&)>& ready) const {
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  // A change of settings sends no event to wait for, so they are asked for again every
  // millisecond.
  while (!ready(settings())) {
    if (remaining_ms(deadline) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::optional<int> PseudoTerminal::wait_exit() {
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  // The screen is drained before waitpid because a program blocked on writing to a full terminal
  // would never end.
  while (read_some(remaining_ms(deadline))) {
    if (remaining_ms(deadline) == 0) return std::nullopt;  // the destructor kills it
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // Tells the destructor that nothing is left to kill or reap; started() is false from here on.
  pid_ = -1;
  return status;
}

}  // namespace bank::testing
