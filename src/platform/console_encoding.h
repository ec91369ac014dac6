// SPDX-License-Identifier: MIT
// The console's character encoding, as the C library finds it in the locale,
// and the conversion of the program's UTF-8 texts and file names into it. What
// the user types is never converted (docs/INTERNALS.md, "The console's encoding").
#pragma once

#include <iconv.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/terminal.h"

namespace bank {

enum class ConsoleEncoding { utf8, gbk };

// The console's encoding, decided as the C library decides LC_CTYPE's codeset:
// by `installed_codeset` (nl_langinfo(CODESET) of the locale set from the
// environment; null where it is not installed), else by the name in the first
// non-empty one of LC_ALL, LC_CTYPE and LANG (`getenv`): its codeset, or the
// one the C library's list gives the name (GB2312 for zh_CN and zh_SG). gbk for
// GBK, GB2312, GB18030 and CP936, however spelled ("gb-18030"); else utf8.
ConsoleEncoding console_encoding(const std::function<const char*(const char*)>& getenv,
                                 const char* installed_codeset);

// This process's: sets LC_CTYPE alone from the environment (the C library's
// messages stay English), then decides as above.
ConsoleEncoding console_encoding_of_environment();

// UTF-8 to GBK by iconv. A character split across two calls of convert() is
// completed by the next, so output may be cut anywhere.
class GbkEncoder {
 public:
  GbkEncoder();
  ~GbkEncoder();
  GbkEncoder(const GbkEncoder&) = delete;
  GbkEncoder& operator=(const GbkEncoder&) = delete;

  // False without the C library's GBK converter: convert() then passes bytes on.
  bool ready() const;

  // Appends the GBK form of `utf8` to *out. A character that GBK cannot hold,
  // and a byte that is not UTF-8, become '?'.
  void convert(std::string_view utf8, std::string* out);

 private:
  iconv_t cd_;
  std::string pending_;  // the start of a character whose last bytes are to come
};

// A text to show in `encoding`, '?' for what GBK cannot hold; UTF-8 where
// GBK cannot be had (GbkEncoder::ready).
std::string encode_for_console(std::string_view utf8, ConsoleEncoding encoding);

// A file's name converted exactly, into the console's encoding and back: none
// where a character has no form there (or GBK cannot be had), since a name
// near enough names another file.
std::optional<std::string> name_to_console(std::string_view utf8, ConsoleEncoding encoding);
std::optional<std::string> name_from_console(std::string_view bytes, ConsoleEncoding encoding);

// A terminal whose output is GBK: the one place where the program's texts are
// converted. Input, echo and single keys pass untouched.
class GbkTerminal final : public Terminal {
 public:
  explicit GbkTerminal(Terminal& terminal) : terminal_(terminal) {}

  bool ready() const { return encoder_.ready(); }

  std::size_t read(char* buffer, std::size_t size) override { return terminal_.read(buffer, size); }
  void write(std::string_view bytes) override;
  // Standard error too: its lines, file names included, are UTF-8 within.
  void write_error(std::string_view bytes) override;
  bool input_pending() override { return terminal_.input_pending(); }
  bool is_interactive() override { return terminal_.is_interactive(); }
  bool errors_to_terminal() override { return terminal_.errors_to_terminal(); }
  void set_line_in_place(bool shown) override { terminal_.set_line_in_place(shown); }
  void set_echo(bool on) override { terminal_.set_echo(on); }
  bool wait_for_key() override { return terminal_.wait_for_key(); }
  void discard_unread_input() override { terminal_.discard_unread_input(); }

 private:
  Terminal& terminal_;
  GbkEncoder encoder_;
  GbkEncoder
      error_encoder_;  // apart, so that a character cut on one stream is not completed on the other
  std::string converted_;
};

// Whether `bytes`, read one by one since a key was awaited, are one whole key
// in `encoding`: a byte, an escape sequence, or one character (in GBK two
// bytes, or GB18030's four). A byte that cannot go on ends the key and is kept
// in it, as input taken from a terminal cannot be put back. No key is longer
// than kLongestKey. The sequences: docs/INTERNALS.md, "The console".
inline constexpr std::size_t kLongestKey = 32;
bool is_whole_key(std::string_view bytes, ConsoleEncoding encoding);

}  // namespace bank
