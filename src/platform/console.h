// SPDX-License-Identifier: MIT
// The console dialogue's view of standard input and output: blank-separated
// tokens and integers in, lines and prompts out. Output is buffered and
// flushed before every wait for input. See docs/INTERNALS.md, "The console".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/blanks.h"
#include "platform/console_encoding.h"
#include "platform/terminal.h"

namespace bank {

// Thrown where the program ends at once: by a read at the end of input (after
// a line end, for the shell's prompt) and by a screen that cannot go on. The
// dialogue ends normally on it: no change is made before all its input is read.
struct ProgramEnd {};

class Console {
 public:
  // `keyboard`: the locale's encoding, even where the texts stay UTF-8.
  explicit Console(Terminal& terminal, ConsoleEncoding keyboard = ConsoleEncoding::utf8)
      : terminal_(terminal), keyboard_(keyboard) {}
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  enum class Token { ok, too_long };
  enum class Echo {
    on,
    off_on_terminal,
    // The same, and echo stays off for the next token, as after
    // hide_next_token(): a secret followed by work before the next request.
    off_then_hidden,
  };

  // Reads one token into *out, after skipping blanks and line ends (Enter alone
  // keeps waiting; tokens typed ahead are taken without waiting). A token longer
  // than max_bytes is consumed unkept: too_long, *out empty. With echo off, a
  // token still to be typed on a terminal is unechoed, and its line end written.
  Token read_token(std::string* out, std::size_t max_bytes, Echo echo = Echo::on);
  // Whether the last token was read with echo off: its owner never saw it.
  bool last_token_hidden() const { return last_token_hidden_; }

  // The next request is for a secret, after some work (a lookup, a password
  // check): on a terminal echo goes off now, until the next read, so that keys
  // typed meanwhile are not shown; any read but a secret one, the pause and the
  // end turn it on first. A secret typed ahead was shown already: no change.
  void hide_next_token();

  bool is_interactive() { return terminal_.is_interactive(); }

  // Reads one token as a signed 32-bit decimal (a sign, digits, leading zeros);
  // any other token is consumed and gives nullopt. The full-width digits and
  // signs of Chinese input methods read as ASCII, mixed freely (＋５0 is +50):
  // here only, as a token read as text keeps the bytes typed.
  std::optional<std::int32_t> read_integer();

  void print_line(std::string_view text);
  void print_prompt(std::string_view text);
  // A line on standard error, after what standard output has waiting.
  void print_error_line(std::string_view text);
  // Where standard error is a terminal, a line there rewritten in place with
  // how far long work has come; end_progress() erases it.
  void show_progress(std::string_view text);
  void end_progress();
  // Waits for one key on a terminal, after a request to press one. Elsewhere it
  // prints and reads nothing, so scripted input is never swallowed.
  void pause();
  void flush();
  // The program ends by itself (a failure, no memory): input typed ahead on a
  // terminal is discarded as the console goes, so the shell does not run it. An
  // end the user asked for (the main menu's 0, the end of input) keeps it.
  void discard_unread_input_at_end() { discard_at_end_ = true; }

 private:
  // The next byte, unconsumed, or -1 at the end; refills, flushing output first.
  int peek();
  // Blocks until the terminal gives some; returns the number of bytes added.
  std::size_t read_more();
  bool buffered_token_ahead() const;
  // Buffers the lines typed ahead on a terminal, which were echoed as typed.
  void take_lines_typed_ahead();
  // Turns echo on again where hide_next_token turned it off.
  void show_input_again();
  [[noreturn]] void end_of_input();

  Terminal& terminal_;
  ConsoleEncoding keyboard_;
  std::string in_;
  std::size_t in_pos_ = 0;
  std::string out_;
  bool last_token_hidden_ = false;
  bool hiding_next_ = false;  // echo is off for the next token
  bool progress_shown_ = false;
  bool discard_at_end_ = false;
};

}  // namespace bank
