// SPDX-License-Identifier: MIT
// The console's character encoding, as the C library finds it in the
// environment's locale, and the conversion of the program's own texts into it.
//
// The program's texts are written in UTF-8. A console whose locale has a
// Chinese national codeset gets them in GBK instead, converted at the one
// point where the console's output leaves the program (GbkTerminal), and the
// user file's name is given to the file system in GBK too. What the user types
// is never converted: it reaches the user file as the bytes typed. The
// encoding only tells the pause how many bytes one key press sends.
#pragma once

#include <iconv.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/terminal.h"

namespace bank {

enum class ConsoleEncoding { utf8, gbk };

// The console's encoding, decided as the C library decides the codeset of the
// environment's LC_CTYPE. `getenv` gives a variable's value, or null;
// `installed_codeset` is the codeset of the locale that the C library set from
// the environment (nl_langinfo(CODESET)), or null when it has no such locale.
//
// An installed locale's codeset decides. For a locale that is not installed
// the name decides: that of the first of LC_ALL, LC_CTYPE and LANG that is set
// and not empty, by its codeset (after the '.', before any '@') or, for a name
// without one, by the codeset that the C library's list of locales gives that
// name (GB2312 for zh_CN and zh_SG). gbk when the codeset is GBK, GB2312,
// GB18030 or CP936, in any letter case and with or without punctuation (the C
// library's normalized form: "gb-18030" is GB18030); utf8 for every other
// codeset and when no variable is set.
ConsoleEncoding console_encoding(const std::function<const char*(const char*)>& getenv,
                                 const char* installed_codeset);

// The encoding of this process's console: sets the C library's LC_CTYPE from
// the environment, and only LC_CTYPE, so that the C library's messages stay
// its own English texts; then decides with console_encoding() above.
ConsoleEncoding console_encoding_of_environment();

// Converts UTF-8 to GBK with the C library's iconv. A character split across
// two calls of convert() is kept and completed by the next call, so output
// buffers may be cut anywhere.
class GbkEncoder {
 public:
  GbkEncoder();
  ~GbkEncoder();
  GbkEncoder(const GbkEncoder&) = delete;
  GbkEncoder& operator=(const GbkEncoder&) = delete;

  // False when the C library has no GBK converter (its gconv modules are
  // missing): convert() then passes the bytes through unchanged.
  bool ready() const;

  // Appends the GBK form of `utf8` to *out. A character that GBK cannot hold,
  // and a byte that is not UTF-8, become '?'.
  void convert(std::string_view utf8, std::string* out);

 private:
  iconv_t cd_;
  std::string pending_;  // the start of a character whose last bytes are to come
};

// `utf8` in the given encoding, whole, each character GBK has no code for as
// '?': a text to show. When GBK cannot be had (see GbkEncoder::ready), the
// text stays UTF-8.
std::string encode_for_console(std::string_view utf8, ConsoleEncoding encoding);

// A file's name converted exactly, from UTF-8 into the console's encoding and
// back: none where a character has no form in the other encoding (or GBK
// cannot be had), since a name that is near enough names another file. In
// UTF-8 a name passes as it is.
std::optional<std::string> name_to_console(std::string_view utf8, ConsoleEncoding encoding);
std::optional<std::string> name_from_console(std::string_view bytes, ConsoleEncoding encoding);

// A terminal whose output is GBK. Everything the console writes passes through
// write(), so this is where all of the program's texts are converted; input,
// echo and single keys pass through untouched.
class GbkTerminal final : public Terminal {
 public:
  explicit GbkTerminal(Terminal& terminal) : terminal_(terminal) {}

  bool ready() const { return encoder_.ready(); }

  std::size_t read(char* buffer, std::size_t size) override { return terminal_.read(buffer, size); }
  void write(std::string_view bytes) override;
  // Standard error too: its lines are the program's own UTF-8 text, file
  // names included.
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

// Whether `bytes`, read one by one from the keyboard since a key was awaited,
// make up one whole key as a console in `encoding` sends it: a single byte; an
// escape sequence (ESC [ then parameter and intermediate bytes up to the final
// byte, the Linux console's ESC [ [ and one letter, ESC O and one byte, ESC
// and any one other byte, each also after one more ESC for Alt); or one
// character of the encoding, framed by its lead byte (in GBK, two bytes or the
// four of GB18030). A byte that cannot go on with what came before ends the
// key, which keeps it: input taken from a terminal cannot be put back. No key
// is longer than kLongestKey bytes.
inline constexpr std::size_t kLongestKey = 32;
bool is_whole_key(std::string_view bytes, ConsoleEncoding encoding);

}  // namespace bank
