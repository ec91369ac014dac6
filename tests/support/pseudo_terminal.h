// SPDX-License-Identifier: MIT
// Runs a program on a pseudo-terminal of its own, the way it runs on a user's
// console: the test types keys and reads back the screen, which holds the
// program's output and whatever the terminal echoed of the typing.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bank::testing {

class PseudoTerminal {
 public:
  // Starts argv[0] in `cwd` with `env` as its whole environment. The terminal
  // is its standard input, output and error and its controlling terminal, in
  // the settings a fresh terminal has (canonical input, echo, signal keys).
  PseudoTerminal(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::vector<std::string>& env);
  // Kills and reaps the program if it still runs.
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes keys as the keyboard sends them: Enter is "\r", Ctrl-C is "\x03".
  void type(std::string_view keys);

  // Reads the screen until `text` shows after the cursor. Then moves the cursor
  // past it and returns what was shown between the old cursor and `text`.
  // Gives nullopt if the program's side closes or nothing matching shows within
  // a generous limit, so that a fault fails the test instead of hanging it.
  std::optional<std::string> wait_for(std::string_view text);

  // Everything after the cursor that the program has written so far, without
  // waiting for more; moves the cursor to the end.
  std::string take_shown();

  // The terminal's current settings, as the program on it sees them. They
  // stay readable after the program has died.
  struct termios settings() const;

  // Waits until the settings satisfy `ready` (within the same limit as
  // wait_for); that tells when the program has entered a read in some mode.
  bool wait_for_settings(const std::function<bool(const struct termios&)>& ready) const;

  // Reads the screen until the program's side closes, then reaps the program.
  // Returns its wait status, or nullopt if it had to be killed at the limit.
  std::optional<int> wait_exit();

  // All that has been shown so far.
  const std::string& screen() const { return screen_; }

 private:
  // Reads what the program wrote, waiting up to `timeout_ms` for it. Returns
  // false once the program's side is closed.
  bool read_some(int timeout_ms);

  int master_ = -1;
  pid_t pid_ = -1;
  bool closed_ = false;
  std::string screen_;
  std::size_t cursor_ = 0;
};

}  // namespace bank::testing
