// SPDX-License-Identifier: MIT
#include "platform/console.h"

#include <limits>

namespace bank {

namespace {
constexpr std::size_t kReadChunk = 1 << 16;
// So that a long run of menus with no read between keeps the buffer bounded.
constexpr std::size_t kOutputHighWater = 1 << 16;
}  // namespace

int Console::peek() {
  if (in_pos_ == in_.size() && read_more() == 0) return -1;
  return static_cast<unsigned char>(in_[in_pos_]);
}

std::size_t Console::read_more() {
  flush();
  in_.erase(0, in_pos_);
  in_pos_ = 0;
  std::size_t used = in_.size();
  in_.resize(used + kReadChunk);
  std::size_t n = terminal_.read(in_.data() + used, kReadChunk);
  in_.resize(used + n);
  return n;
}

Console::~Console() {
  show_input_again();
  flush();
  // Last: keys typed while the last words were written are not the shell's.
  if (discard_at_end_) terminal_.discard_unread_input();
}

void Console::take_lines_typed_ahead() {
  while (!buffered_token_ahead() && terminal_.input_pending() && read_more() > 0) {
  }
}

void Console::hide_next_token() {
  if (hiding_next_ || !terminal_.is_interactive()) return;
  take_lines_typed_ahead();
  if (buffered_token_ahead()) return;
  terminal_.set_echo(false);
  hiding_next_ = true;
}

void Console::show_input_again() {
  if (!hiding_next_) return;
  hiding_next_ = false;
  terminal_.set_echo(true);
}

bool Console::buffered_token_ahead() const {
  for (std::size_t i = in_pos_; i < in_.size(); ++i) {
    if (!is_blank(in_[i])) return true;
  }
  return false;
}

void Console::end_of_input() {
  print_line("");
  flush();
  throw ProgramEnd{};
}

Console::Token Console::read_token(std::string* out, std::size_t max_bytes, Echo echo) {
  out->clear();
  // Echo goes off only for a token still to be typed: lines typed ahead were
  // shown already, so they are taken in first (docs/INTERNALS.md, "The console").
  const bool keep_hidden = echo == Echo::off_then_hidden;
  if (keep_hidden) echo = Echo::off_on_terminal;
  bool hidden = false;
  if (echo == Echo::off_on_terminal && hiding_next_) {
    // Echo went off before the work that preceded this request.
    hiding_next_ = false;
    hidden = true;
    flush();
  } else if (echo == Echo::off_on_terminal && terminal_.is_interactive()) {
    show_input_again();
    take_lines_typed_ahead();
    hidden = !buffered_token_ahead();
    if (hidden) {
      // Before the request shows, so that an answer typed at once is not echoed.
      terminal_.set_echo(false);
      flush();
    }
  } else {
    show_input_again();
  }
  last_token_hidden_ = hidden;
  struct RestoreEcho {
    Console* console;
    bool hidden;
    bool keep_hidden;
    ~RestoreEcho() {
      if (!hidden) return;
      if (keep_hidden) {
        // Echo stays off, with no moment in which a key typed next is shown.
        console->hiding_next_ = true;
      } else {
        console->terminal_.set_echo(true);
      }
      // The Enter that ended the hidden token was not shown either.
      console->out_.push_back('\n');
    }
  } restore{this, hidden, keep_hidden};

  int c;
  while ((c = peek()) >= 0 && is_blank(static_cast<char>(c))) ++in_pos_;
  if (c < 0) {
    if (hidden) {
      terminal_.set_echo(true);
      restore.hidden = false;  // the line end of the end of input serves for both
    }
    end_of_input();
  }
  bool too_long = false;
  while ((c = peek()) >= 0 && !is_blank(static_cast<char>(c))) {
    ++in_pos_;
    if (too_long) continue;
    if (out->size() == max_bytes) {
      too_long = true;
      out->clear();
      continue;
    }
    out->push_back(static_cast<char>(c));
  }
  return too_long ? Token::too_long : Token::ok;
}

namespace {

// Folds full-width digits and signs into ASCII a byte at a time, so that no
// token is held whole: UTF-8 EF BC 90-99, 8B, 8D (U+FF10-19, U+FF0B, U+FF0D);
// GBK A3 B0-B9, A3 AB, A3 AD. What only begins like one gives kNotAscii.
class FullWidthFolder {
 public:
  static constexpr int kPending = -1;
  static constexpr int kNotAscii = 0x80;

  explicit FullWidthFolder(ConsoleEncoding encoding) : encoding_(encoding) {}

  // The character that `byte` completes, or kPending while a full-width form
  // has more bytes to come.
  int take(unsigned char byte) {
    if (held_ == 0) {
      if (byte != lead()) return byte;
      held_ = 1;
      return kPending;
    }
    if (encoding_ == ConsoleEncoding::utf8 && held_ == 1) {
      if (byte != 0xBC) return give_up();
      held_ = 2;
      return kPending;
    }
    held_ = 0;
    // The full-width forms stand in ASCII's order, from that of ０.
    int ascii = byte - (encoding_ == ConsoleEncoding::utf8 ? 0x90 : 0xB0) + '0';
    if ((ascii >= '0' && ascii <= '9') || ascii == '+' || ascii == '-') return ascii;
    return kNotAscii;
  }
  // Whether the token ended inside a form, which is then no character.
  bool pending() const { return held_ != 0; }

 private:
  unsigned char lead() const { return encoding_ == ConsoleEncoding::utf8 ? 0xEF : 0xA3; }
  int give_up() {
    held_ = 0;
    return kNotAscii;
  }

  ConsoleEncoding encoding_;
  int held_ = 0;
};

}  // namespace

std::optional<std::int32_t> Console::read_integer() {
  show_input_again();
  int c;
  while ((c = peek()) >= 0 && is_blank(static_cast<char>(c))) ++in_pos_;
  if (c < 0) end_of_input();
  FullWidthFolder fold(keyboard_);
  bool negative = false;
  bool valid = true;
  bool any_digit = false;
  // Accumulated as a negative number, whose range holds INT32_MIN.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  bool first = true;
  while ((c = peek()) >= 0 && !is_blank(static_cast<char>(c))) {
    ++in_pos_;
    if (!valid) continue;
    c = fold.take(static_cast<unsigned char>(c));
    if (c == FullWidthFolder::kPending) continue;
    if (first && (c == '+' || c == '-')) {
      negative = c == '-';
      first = false;
      continue;
    }
    first = false;
    if (c < '0' || c > '9') {
      valid = false;
      continue;
    }
    any_digit = true;
    value = value * 10 - (c - '0');
    if (value < kMin) valid = false;
  }
  if (!valid || !any_digit || fold.pending()) return std::nullopt;
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return static_cast<std::int32_t>(value);
}

void Console::print_line(std::string_view text) {
  out_.append(text);
  out_.push_back('\n');
  if (out_.size() >= kOutputHighWater) flush();
}

void Console::print_prompt(std::string_view text) {
  out_.append(text);
  flush();
}

void Console::show_progress(std::string_view text) {
  if (!terminal_.errors_to_terminal()) return;
  flush();
  // Told before the line is there, so that a signal never leaves it.
  terminal_.set_line_in_place(true);
  // The rest of the line is cleared of any longer text before it.
  terminal_.write_error("\r" + std::string(text) + "\x1b[K");
  progress_shown_ = true;
}

void Console::end_progress() {
  if (!progress_shown_) return;
  progress_shown_ = false;
  terminal_.write_error("\r\x1b[K");
  terminal_.set_line_in_place(false);
}

void Console::print_error_line(std::string_view text) {
  end_progress();
  flush();
  std::string line(text);
  line.push_back('\n');
  terminal_.write_error(line);
}

void Console::pause() {
  if (!terminal_.is_interactive()) return;
  show_input_again();
  out_.append("请按任意键继续. . .");
  flush();
  bool pressed = terminal_.wait_for_key();
  print_line("");
  flush();
  if (!pressed) throw ProgramEnd{};
}

void Console::flush() {
  if (out_.empty()) return;
  // The dialogue's text never lands on the same line as the progress line.
  end_progress();
  terminal_.write(out_);
  out_.clear();
}

}  // namespace bank
