// Standard input and output, with termios for echo and single keys.
//
// While echo is off, a terminating signal must not leave the user's terminal
// blind: the handlers below put the saved settings back, then re-raise the
// signal with its default action, so the process still dies of it.
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/terminal.h"

namespace bank {
namespace {

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct termios saved_settings;
volatile sig_atomic_t settings_changed = 0;
struct sigaction previous_actions[sizeof kRestoringSignals / sizeof kRestoringSignals[0]];

void restore_and_reraise(int sig) {
  if (settings_changed) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    settings_changed = 0;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Changes the terminal to `settings` (derived from the saved ones) and installs
// the restoring handlers. REQUIRES: no change is in force.
void change_settings(const struct termios& settings) {
  struct sigaction action = {};
  action.sa_handler = restore_and_reraise;
  sigemptyset(&action.sa_mask);
  for (int sig : kRestoringSignals) sigaddset(&action.sa_mask, sig);
  for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
    ::sigaction(kRestoringSignals[i], &action, &previous_actions[i]);
  }
  settings_changed = 1;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &settings);
}

void restore_settings() {
  if (!settings_changed) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
  settings_changed = 0;
  for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
    ::sigaction(kRestoringSignals[i], &previous_actions[i], nullptr);
  }
}

class StandardTerminal final : public Terminal {
 public:
  StandardTerminal() : interactive_(::isatty(STDIN_FILENO) == 1) {}
  ~StandardTerminal() override { restore_settings(); }

  std::size_t read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return 0;
    }
  }

  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // Nobody is reading any more; the dialogue goes on regardless.
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  bool input_pending() override {
    int pending = 0;
    return interactive_ && ::ioctl(STDIN_FILENO, FIONREAD, &pending) == 0 && pending > 0;
  }

  bool is_interactive() override { return interactive_; }

  void set_echo(bool on) override {
    if (!interactive_) return;
    if (on) {
      restore_settings();
      return;
    }
    if (settings_changed || ::tcgetattr(STDIN_FILENO, &saved_settings) != 0) return;
    struct termios quiet = saved_settings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    change_settings(quiet);
  }

  bool wait_for_key() override {
    if (!interactive_) return true;
    if (settings_changed || ::tcgetattr(STDIN_FILENO, &saved_settings) != 0) return true;
    struct termios raw = saved_settings;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL);
    // One key may send several bytes: an arrow or function key its escape
    // sequence, a Chinese character its multibyte encoding. They come in one
    // burst, so the read waits for the first byte and then takes the burst
    // until a tenth of a second passes without more; a byte left over would
    // be read as the start of the next input.
    char key[32];
    raw.c_cc[VMIN] = sizeof key;
    raw.c_cc[VTIME] = 1;
    change_settings(raw);
    std::size_t n = read(key, sizeof key);
    restore_settings();
    return n > 0;
  }

 private:
  bool interactive_;
};

}  // namespace

Terminal& standard_terminal() {
  static StandardTerminal terminal;
  return terminal;
}

}  // namespace bank
