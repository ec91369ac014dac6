// SPDX-License-Identifier: MIT
// Standard input and output, with termios for echo and single keys. No signal
// leaves the terminal blind while echo is off: docs/INTERNALS.md, "Signals".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/console_encoding.h"
#include "platform/interrupt.h"
#include "platform/terminal.h"

namespace bank {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr std::size_t kSignalCount = std::size(kSignals);

bool is_stop(int sig) { return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

// The terminal whose settings are changed: standard input's, or the
// controlling terminal's while a secret is asked for on it.
int settings_fd = STDIN_FILENO;
struct termios saved_settings;
struct termios changed_settings;
// The change is wanted (between change_settings and restore_settings)...
volatile sig_atomic_t change_wanted = 0;
// ...and in force on the terminal now.
volatile sig_atomic_t change_in_force = 0;
struct sigaction previous_actions[kSignalCount];

void on_signal(int sig);

void catch_signal(std::size_t i) {
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int other : kSignals) sigaddset(&action.sa_mask, other);
  ::sigaction(kSignals[i], &action, nullptr);
}

bool was_ignored(std::size_t i) { return previous_actions[i].sa_handler == SIG_IGN; }

void on_signal(int sig) {
  int saved_errno = errno;
  if (change_in_force) {
    ::tcsetattr(settings_fd, TCSANOW, &saved_settings);
    change_in_force = 0;
  }
  ::signal(sig, SIG_DFL);
  if (!is_stop(sig)) {
    // Blocked while the handler runs, it takes its default action on return.
    ::raise(sig);
    errno = saved_errno;
    return;
  }
  // The stop happens here, inside the handler, so that the settings can be
  // changed back right after it.
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, sig);
  ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  ::raise(sig);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == sig) catch_signal(i);
  }
  if (change_wanted) {
    ::tcsetattr(settings_fd, TCSANOW, &changed_settings);
    change_in_force = 1;
  }
  errno = saved_errno;
}

// Changes the terminal `fd` to `settings` (derived from the saved ones) and
// catches the signals. REQUIRES: no change is wanted.
void change_settings(const struct termios& settings, int fd = STDIN_FILENO) {
  settings_fd = fd;
  changed_settings = settings;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    ::sigaction(kSignals[i], nullptr, &previous_actions[i]);
    if (!was_ignored(i)) catch_signal(i);
  }
  change_wanted = 1;
  change_in_force = 1;
  ::tcsetattr(fd, TCSANOW, &settings);
}

void restore_settings() {
  if (!change_wanted) return;
  change_wanted = 0;
  ::tcsetattr(settings_fd, TCSANOW, &saved_settings);
  change_in_force = 0;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    ::sigaction(kSignals[i], &previous_actions[i], nullptr);
  }
  settings_fd = STDIN_FILENO;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nobody is reading any more; the dialogue goes on regardless.
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

class StandardTerminal final : public Terminal {
 public:
  StandardTerminal()
      : interactive_(::isatty(STDIN_FILENO) == 1),
        errors_to_terminal_(::isatty(STDERR_FILENO) == 1) {}
  ~StandardTerminal() override { restore_settings(); }

  std::size_t read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return 0;
    }
  }

  void write(std::string_view bytes) override { write_all(STDOUT_FILENO, bytes); }
  void write_error(std::string_view bytes) override { write_all(STDERR_FILENO, bytes); }

  bool input_pending() override {
    int pending = 0;
    return interactive_ && ::ioctl(STDIN_FILENO, FIONREAD, &pending) == 0 && pending > 0;
  }

  bool is_interactive() override { return interactive_; }
  bool errors_to_terminal() override { return errors_to_terminal_; }
  void set_line_in_place(bool shown) override { erase_line_on_signal(shown); }

  void set_echo(bool on) override {
    if (!interactive_) return;
    if (on) {
      restore_settings();
      return;
    }
    if (change_wanted || ::tcgetattr(STDIN_FILENO, &saved_settings) != 0) return;
    struct termios quiet = saved_settings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    change_settings(quiet);
  }

  bool wait_for_key() override {
    if (!interactive_) return true;
    if (change_wanted || ::tcgetattr(STDIN_FILENO, &saved_settings) != 0) return true;
    struct termios raw = saved_settings;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL);
    // One byte at a time: an account number pasted right after the key is the
    // next request's answer.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    change_settings(raw);
    std::string key;
    char byte;
    bool pressed = read(&byte, 1) == 1;
    if (pressed) key.push_back(byte);
    // A key's bytes come in one burst: one not there within a tenth of a second
    // is not coming (the Esc key alone).
    while (pressed && !is_whole_key(key, encoding_) && next_byte_within(100, &byte)) {
      key.push_back(byte);
    }
    restore_settings();
    return pressed;
  }

  void discard_unread_input() override {
    // A program in the background would take the keys of the one in front
    // (and be stopped for trying).
    if (interactive_ && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp()) {
      ::tcflush(STDIN_FILENO, TCIFLUSH);
    }
  }

  void set_encoding(ConsoleEncoding encoding) { encoding_ = encoding; }

 private:
  // Reads one byte if one comes within `timeout_ms`.
  bool next_byte_within(int timeout_ms, char* byte) {
    pollfd fd = {STDIN_FILENO, POLLIN, 0};
    int ready;
    do ready = ::poll(&fd, 1, timeout_ms);
    while (ready < 0 && errno == EINTR);
    return ready > 0 && read(byte, 1) == 1;
  }

  bool interactive_;
  bool errors_to_terminal_;
  ConsoleEncoding encoding_ = ConsoleEncoding::utf8;
};

}  // namespace

std::optional<std::string> ask_secret_on_terminal(std::string_view prompt) {
  if (::isatty(STDIN_FILENO) != 1 || change_wanted) return std::nullopt;
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return std::nullopt;
  std::string secret;
  bool ended = false;
  if (::tcgetattr(tty, &saved_settings) == 0) {
    struct termios quiet = saved_settings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    change_settings(quiet, tty);
    write_all(tty, prompt);
    // A line of the terminal; past a length no secret has, the rest is
    // read and dropped, so that it is not taken for the dialogue's input.
    constexpr std::size_t kLongest = 4096;
    for (char byte;;) {
      ssize_t n = ::read(tty, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (byte == '\n') {
        ended = true;
        break;
      }
      if (secret.size() < kLongest) secret.push_back(byte);
    }
    restore_settings();
    // The Enter that was not echoed.
    write_all(tty, "\n");
  }
  ::close(tty);
  if (!ended || secret.empty()) return std::nullopt;
  return secret;
}

Terminal& standard_terminal(ConsoleEncoding encoding) {
  static StandardTerminal terminal;
  terminal.set_encoding(encoding);
  return terminal;
}

}  // namespace bank
