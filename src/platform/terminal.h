// SPDX-License-Identifier: MIT
// The seam to the console device: raw bytes in and out, and the few terminal
// modes the dialogue needs. Tests use a scripted one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bank {

enum class ConsoleEncoding;  // platform/console_encoding.h

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Reads what is available, blocking until at least one byte is. Returns 0 at
  // the end of input (or on a read error, which ends input just the same).
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  virtual void write(std::string_view bytes) = 0;
  // Standard error, for the program's notes beside the dialogue.
  virtual void write_error(std::string_view bytes) = 0;
  // True when a read would not block: on a terminal, whole lines typed ahead.
  virtual bool input_pending() { return false; }
  // True when standard input is an interactive terminal.
  virtual bool is_interactive() = 0;
  // True when standard error is a terminal, where a line can be written over.
  virtual bool errors_to_terminal() { return false; }
  // Whether a line written over in place stands on standard error now: a
  // terminating signal erases it before the process dies.
  virtual void set_line_in_place(bool shown) = 0;
  // Turns echo off, or on again: the settings from before are restored, also
  // by a terminating signal meanwhile.
  virtual void set_echo(bool on) = 0;
  // Waits for one key press, unechoed and without waiting for Enter, and takes
  // the bytes of that one key; whatever is typed after it stays to be read.
  // Returns false at the end of input.
  virtual bool wait_for_key() = 0;
  // Discards what was typed and not read, where standard input is the terminal
  // of the foreground: for an end nobody asked for, as keys typed meanwhile
  // (a password among them) are not the shell's.
  virtual void discard_unread_input() = 0;
};

// This process's standard input and output; `encoding` frames a key's bytes.
Terminal& standard_terminal(ConsoleEncoding encoding);

// Asks for a secret on the controlling terminal (/dev/tty), apart from standard
// output, as libpq's programs ask for a password: `prompt`, one unechoed line.
// Only where standard input is a terminal; nothing where none is typed (an
// empty line, the end of input) or there is no terminal.
std::optional<std::string> ask_secret_on_terminal(std::string_view prompt);

}  // namespace bank
