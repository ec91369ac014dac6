// SPDX-License-Identifier: MIT
// The handler does only what is safe in one (docs/INTERNALS.md, "Signals"):
// unlink and write, on a name copied beforehand, behind sig_atomic_t flags.
#include "platform/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <iterator>

namespace bank {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kSignalCount = std::size(kSignals);
constexpr char kEraseLine[] = "\r\x1b[K";

char file_name[PATH_MAX];
volatile sig_atomic_t file_set = 0;
volatile sig_atomic_t line_shown = 0;
struct sigaction previous_actions[kSignalCount];
bool handling = false;

void on_signal(int sig) {
  if (file_set) ::unlink(file_name);
  if (line_shown) {
    ssize_t ignored = ::write(STDERR_FILENO, kEraseLine, sizeof kEraseLine - 1);
    static_cast<void>(ignored);
  }
  // The action in force before runs next: the terminal's, where echo is off,
  // puts its settings back (and raises the signal again itself).
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    const struct sigaction& before = previous_actions[i];
    if (kSignals[i] != sig || (before.sa_flags & SA_SIGINFO) != 0) continue;
    if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) before.sa_handler(sig);
  }
  // Blocked while the handler runs, it takes its default action on return.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The handler is in force exactly while there is something for it to do.
void update_handlers() {
  const bool wanted = file_set || line_shown;
  if (wanted == handling) return;
  handling = wanted;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (wanted) {
      ::sigaction(kSignals[i], nullptr, &previous_actions[i]);
      if (previous_actions[i].sa_handler == SIG_IGN) continue;
      struct sigaction action = {};
      action.sa_handler = on_signal;
      sigemptyset(&action.sa_mask);
      for (int other : kSignals) sigaddset(&action.sa_mask, other);
      ::sigaction(kSignals[i], &action, nullptr);
    } else {
      // A handler set since, over this one, stays in force.
      struct sigaction current;
      ::sigaction(kSignals[i], nullptr, &current);
      if (current.sa_handler == on_signal) ::sigaction(kSignals[i], &previous_actions[i], nullptr);
    }
  }
}

}  // namespace

void remove_file_on_signal(const std::string& path) {
  file_set = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // An empty name, or one too long for the kernel, is never made either.
  if (!path.empty() && path.size() < sizeof file_name && path.find('\0') == std::string::npos) {
    std::memcpy(file_name, path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    file_set = 1;
  }
  update_handlers();
}

void keep_file_on_signal() {
  file_set = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  update_handlers();
}

void erase_line_on_signal(bool shown) {
  line_shown = shown ? 1 : 0;
  update_handlers();
}

}  // namespace bank
