// SPDX-License-Identifier: MIT
// The console dialogue's view of standard input and output: whitespace-delimited
// tokens and integers in, lines and prompts out.
//
// Reading follows one rule everywhere: leading whitespace (line ends included)
// is skipped, so Enter alone keeps the program waiting, and tokens typed ahead
// on one line are taken by the following reads without waiting. Output is
// buffered and always flushed before the program waits for input, so a prompt
// is visible while the user types.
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

// Thrown where the program ends at once: by every read at the end of standard
// input, after a line end has been written so that the shell's prompt starts
// on a fresh line, and by a screen that cannot go on. The program's entry
// point catches it and ends normally: nothing half-done is ever written,
// because every change is made only after all of its input has been read.
struct ProgramEnd {};

class Console {
 public:
  // `keyboard` is the encoding in which the console's keyboard types: that of
  // the locale, even where the program's texts have to stay UTF-8.
  explicit Console(Terminal& terminal, ConsoleEncoding keyboard = ConsoleEncoding::utf8)
      : terminal_(terminal), keyboard_(keyboard) {}
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  enum class Token { ok, too_long };
  enum class Echo {
    on,
    off_on_terminal,
    // The same, and echo stays off after it for the token that comes next, as
    // after hide_next_token(): a secret after which the program has work to
    // do before it asks for another.
    off_then_hidden,
  };

  // Reads one token into *out. A token longer than max_bytes is consumed whole
  // without being kept (memory stays bounded however long it is) and gives
  // too_long with *out empty. With off_on_terminal, a token that has to be
  // waited for on a terminal is typed unechoed, and a line end is written after
  // it in place of the one the terminal did not show.
  Token read_token(std::string* out, std::size_t max_bytes, Echo echo = Echo::on);
  // Whether the last token was read with echo off: its owner never saw it.
  bool last_token_hidden() const { return last_token_hidden_; }

  // Where the next request is for a secret, and the program has work to do
  // before it shows it (a lookup, a check of a password): on a terminal, echo
  // goes off now, so that the keys typed meanwhile are not shown. It stays off
  // until the next token is read: a secret one (Echo::off_on_terminal) is read
  // unechoed, as one typed after its request; any other read, the pause and
  // the end of the program turn echo on again first. A secret typed ahead, on
  // the line of the token before, has been shown already: nothing changes.
  void hide_next_token();

  // Whether standard input is an interactive terminal.
  bool is_interactive() { return terminal_.is_interactive(); }

  // Reads one token as a decimal integer: an optional sign, then digits, in the
  // signed 32-bit range (leading zeros allowed). Any other token is consumed and
  // gives nullopt. The full-width digits and signs that Chinese input methods
  // type (５０, －５) read as the ASCII ones, in the keyboard's encoding and
  // wherever the ASCII ones would: ＋５0 reads as +50. Only here: a token read
  // as text keeps the bytes typed.
  std::optional<std::int32_t> read_integer();

  void print_line(std::string_view text);
  void print_prompt(std::string_view text);
  // A line on standard error, after what standard output has waiting.
  void print_error_line(std::string_view text);
  // Where standard error is a terminal, a line there that says how far a long
  // piece of work has come, written over each time in place; nothing
  // elsewhere. end_progress() erases it.
  void show_progress(std::string_view text);
  void end_progress();
  // Waits for one key on a terminal, after a request to press one. Elsewhere it
  // prints and reads nothing, so scripted input is never swallowed.
  void pause();
  void flush();
  // The program ends by itself (a failure, too little memory): what was typed
  // and not read yet is discarded when the console goes, where standard input
  // is a terminal, so that the shell does not take it for its own. An end the
  // user asked for (the main menu's 0, the end of input) keeps it.
  void discard_unread_input_at_end() { discard_at_end_ = true; }

 private:
  // Next byte of input without consuming it; refills (flushing output first)
  // when the buffer is used up. Returns -1 at the end of input.
  int peek();
  // Reads what the terminal has into the buffer, keeping the unread rest;
  // blocks until there is some. Returns the number of bytes added.
  std::size_t read_more();
  bool buffered_token_ahead() const;
  // Takes in the lines typed ahead on a terminal: they were echoed as they
  // were typed.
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
