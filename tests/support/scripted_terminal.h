// SPDX-License-Identifier: MIT
// A terminal whose input is a script and whose output is collected, for driving
// the dialogue in-process.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

#include "platform/terminal.h"

namespace bank::testing {

class ScriptedTerminal final : public Terminal {
 public:
  explicit ScriptedTerminal(std::string input, bool interactive = false)
      : input_(std::move(input)), interactive_(interactive) {}

  // Runs `hook(n)` just before line n (counting from 0) of the input is handed
  // out: the moment to change the world behind the program's back, as another
  // copy of it would.
  void before_line(std::function<void(std::size_t)> hook) { hook_ = std::move(hook); }
  // Runs `hook` at every read, before anything is handed out, also the read
  // that finds the end of the input: the moments at which input could end.
  void on_each_read(std::function<void()> hook) { read_hook_ = std::move(hook); }
  // From now on a key that is waited for finds the end of the input instead.
  void keys_run_out() { keys_run_out_ = true; }

  // Hands out one line per read, as a terminal in canonical mode does.
  std::size_t read(char* buffer, std::size_t size) override {
    if (read_hook_) read_hook_();
    if (hook_ && pos_ < input_.size() && (pos_ == 0 || input_[pos_ - 1] == '\n')) {
      hook_(lines_++);
    }
    std::size_t line_end = input_.find('\n', pos_);
    std::size_t available = (line_end == std::string::npos ? input_.size() : line_end + 1) - pos_;
    std::size_t n = std::min(size, available);
    input_.copy(buffer, n, pos_);
    pos_ += n;
    if (interactive_ && n > 0) log_.append("[read]");
    return n;
  }
  void write(std::string_view bytes) override {
    output_.append(bytes);
    log_.append(bytes);
  }
  void write_error(std::string_view bytes) override { errors_.append(bytes); }
  bool is_interactive() override { return interactive_; }
  bool errors_to_terminal() override { return errors_to_terminal_; }
  // From now on standard error counts as a terminal.
  void errors_go_to_a_terminal() { errors_to_terminal_ = true; }
  // Input given with typed_ahead() counts as typed before the program asked.
  bool input_pending() override { return pos_ < pending_end_; }
  void typed_ahead(std::size_t bytes) { pending_end_ = pos_ + bytes; }
  void set_echo(bool on) override { log_.append(on ? "[echo on]" : "[echo off]"); }
  bool wait_for_key() override {
    log_.append("[key]");
    return !keys_run_out_;
  }
  void set_line_in_place(bool shown) override { line_in_place_ = shown; }
  void discard_unread_input() override { discarded_at_ = output_.size(); }

  // Whether a line written over in place stands on standard error, as the
  // console last said.
  bool line_in_place() const { return line_in_place_; }
  // Whether unread input was discarded, and how much output came before.
  bool input_discarded() const { return discarded_at_ != std::string::npos; }
  std::size_t output_before_discarding() const { return discarded_at_; }

  // Writes `event` into the log, where a test marks what happened outside
  // the terminal (a call of the file system) among the terminal's own events.
  void note(std::string_view event) { log_.append(event); }

  const std::string& output() const { return output_; }
  // What was written to standard error.
  const std::string& errors() const { return errors_; }
  // Output interleaved with the terminal mode changes and reads, in order.
  const std::string& log() const { return log_; }

 private:
  std::string input_;
  std::size_t pos_ = 0;
  std::size_t lines_ = 0;
  std::size_t pending_end_ = 0;
  std::function<void(std::size_t)> hook_;
  std::function<void()> read_hook_;
  bool keys_run_out_ = false;
  bool interactive_;
  bool errors_to_terminal_ = false;
  bool line_in_place_ = false;
  std::size_t discarded_at_ = std::string::npos;
  std::string output_;
  std::string errors_;
  std::string log_;
};

}  // namespace bank::testing
