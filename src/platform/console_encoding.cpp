// SPDX-License-Identifier: MIT
#include "platform/console_encoding.h"

#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>

namespace bank {
namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// Whether `codeset` normalizes (letters and digits, lower case) to `normalized`.
// In place: the encoding is found before main knows it has memory to spare.
bool normalizes_to(std::string_view codeset, std::string_view normalized) {
  std::size_t matched = 0;
  for (char c : codeset) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      continue;
    }
    if (matched == normalized.size() || normalized[matched] != c) return false;
    ++matched;
  }
  return matched == normalized.size();
}

ConsoleEncoding encoding_of_codeset(std::string_view codeset) {
  for (std::string_view gbk : {"gbk", "gb2312", "gb18030", "cp936"}) {
    if (normalizes_to(codeset, gbk)) return ConsoleEncoding::gbk;
  }
  return ConsoleEncoding::utf8;
}

// The Chinese names without a codeset in the C library's SUPPORTED list; every
// other name there or in locale.alias is outside the GBK family.
constexpr struct {
  std::string_view name;
  std::string_view codeset;
} kDefaultCodesets[] = {
    {"zh_CN", "GB2312"},
    {"zh_SG", "GB2312"},
    {"zh_TW", "BIG5"},
    {"zh_HK", "BIG5-HKSCS"},
};

// The codeset of "zh_CN.GBK" or "zh_CN.gb18030@stroke", or of its language and
// territory where it names none ("zh_CN." names none).
std::string_view codeset_of_name(std::string_view name) {
  std::string_view without_modifier = name.substr(0, name.find('@'));
  std::size_t dot = without_modifier.find('.');
  if (dot != std::string_view::npos && dot + 1 < without_modifier.size()) {
    return without_modifier.substr(dot + 1);
  }
  std::string_view language_territory = without_modifier.substr(0, dot);
  for (const auto& entry : kDefaultCodesets) {
    if (language_territory == entry.name) return entry.codeset;
  }
  return {};
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The bytes one '?' stands for where iconv refuses: a character GBK cannot hold,
// the longest start of one that breaks off, or a byte that cannot begin one.
std::size_t refused_length(const char* p, std::size_t available) {
  unsigned char lead = static_cast<unsigned char>(p[0]);
  std::size_t length = lead >= 0xF0 && lead <= 0xF4   ? 4
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xC2 && lead <= 0xDF ? 2
                                                      : 1;
  std::size_t n = 1;
  while (n < length && n < available && is_continuation(static_cast<unsigned char>(p[n]))) ++n;
  return n;
}

}  // namespace

ConsoleEncoding console_encoding(const std::function<const char*(const char*)>& getenv,
                                 const char* installed_codeset) {
  if (installed_codeset != nullptr) return encoding_of_codeset(installed_codeset);
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = getenv(variable);
    if (value != nullptr && *value != '\0') return encoding_of_codeset(codeset_of_name(value));
  }
  return ConsoleEncoding::utf8;
}

ConsoleEncoding console_encoding_of_environment() {
  // A locale that is not installed leaves the C library in the "C" locale and
  // says nothing of the codeset the name asked for; the name itself must tell.
  const char* installed_codeset =
      std::setlocale(LC_CTYPE, "") != nullptr ? ::nl_langinfo(CODESET) : nullptr;
  return console_encoding(std::getenv, installed_codeset);
}

GbkEncoder::GbkEncoder() : cd_(::iconv_open("GBK", "UTF-8")) {}

GbkEncoder::~GbkEncoder() {
  if (ready()) ::iconv_close(cd_);
}

bool GbkEncoder::ready() const { return cd_ != kNoConverter; }

void GbkEncoder::convert(std::string_view utf8, std::string* out) {
  if (!ready()) {
    out->append(utf8);
    return;
  }
  pending_.append(utf8);
  char* in = pending_.data();
  std::size_t in_left = pending_.size();
  char buffer[4096];
  while (in_left > 0) {
    char* to = buffer;
    std::size_t to_left = sizeof buffer;
    std::size_t result = ::iconv(cd_, &in, &in_left, &to, &to_left);
    out->append(buffer, static_cast<std::size_t>(to - buffer));
    if (result != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // A character cut at the buffer's end: the rest comes with the next write.
    if (errno == EINVAL) break;
    std::size_t skip = refused_length(in, in_left);
    in += skip;
    in_left -= skip;
    out->push_back('?');
  }
  pending_.erase(0, pending_.size() - in_left);
}

std::string encode_for_console(std::string_view utf8, ConsoleEncoding encoding) {
  if (encoding == ConsoleEncoding::utf8) return std::string(utf8);
  GbkEncoder encoder;
  std::string out;
  encoder.convert(utf8, &out);
  return out;
}

void GbkTerminal::write(std::string_view bytes) {
  converted_.clear();
  encoder_.convert(bytes, &converted_);
  if (!converted_.empty()) terminal_.write(converted_);
}

void GbkTerminal::write_error(std::string_view bytes) {
  converted_.clear();
  error_encoder_.convert(bytes, &converted_);
  if (!converted_.empty()) terminal_.write_error(converted_);
}

namespace {

std::optional<std::string> convert_exactly(std::string_view text, const char* to,
                                           const char* from) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == kNoConverter) return std::nullopt;
  std::string in(text);
  char* p = in.data();
  std::size_t left = in.size();
  std::string out;
  char buffer[1024];
  bool whole = true;
  while (left > 0) {
    char* q = buffer;
    std::size_t room = sizeof buffer;
    std::size_t result = ::iconv(cd, &p, &left, &q, &room);
    out.append(buffer, static_cast<std::size_t>(q - buffer));
    if (result == static_cast<std::size_t>(-1) && errno != E2BIG) {
      whole = false;
      break;
    }
  }
  ::iconv_close(cd);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> name_to_console(std::string_view utf8, ConsoleEncoding encoding) {
  if (encoding == ConsoleEncoding::utf8) return std::string(utf8);
  return convert_exactly(utf8, "GBK", "UTF-8");
}

std::optional<std::string> name_from_console(std::string_view bytes, ConsoleEncoding encoding) {
  if (encoding == ConsoleEncoding::utf8) return std::string(bytes);
  std::optional<std::string> utf8 = convert_exactly(bytes, "UTF-8", "GBK");
  // GBK gives some characters more than one code: only a name that comes back
  // to the same bytes is the same name.
  if (!utf8 || convert_exactly(*utf8, "GBK", "UTF-8") != std::string(bytes)) return std::nullopt;
  return utf8;
}

namespace {

bool is_gbk_lead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_whole_escape_sequence(std::string_view bytes) {
  if (bytes.size() < 2) return false;
  unsigned char kind = static_cast<unsigned char>(bytes[1]);
  if (kind == 'O') return bytes.size() >= 3;
  if (kind != '[') return true;
  if (bytes.size() < 3) return false;
  if (bytes[2] == '[') return bytes.size() >= 4;
  // Parameter bytes (0x30-0x3F) and intermediate bytes (0x20-0x2F) go on; the
  // final byte, or any byte that cannot be in the sequence, ends it.
  unsigned char last = static_cast<unsigned char>(bytes.back());
  return last < 0x20 || last > 0x3F;
}

// GBK's two bytes, or the four of GB18030, whose second byte is a digit (the
// console's encoding is called gbk for a GB18030 locale too).
bool is_whole_gbk_character(std::string_view bytes) {
  if (bytes.size() < 2) return false;
  if (!is_digit(static_cast<unsigned char>(bytes[1]))) return true;
  if (bytes.size() == 3) return !is_gbk_lead(static_cast<unsigned char>(bytes[2]));
  return bytes.size() >= 4;
}

// The length that a UTF-8 lead byte announces; 1 for a byte that cannot lead.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

bool is_whole_utf8_character(std::string_view bytes) {
  if (bytes.size() >= utf8_length(static_cast<unsigned char>(bytes[0]))) return true;
  return bytes.size() > 1 && !is_continuation(static_cast<unsigned char>(bytes.back()));
}

}  // namespace

bool is_whole_key(std::string_view bytes, ConsoleEncoding encoding) {
  if (bytes.empty()) return false;
  // However long a pasted escape sequence runs on, the pause keeps no more.
  if (bytes.size() >= kLongestKey) return true;
  unsigned char lead = static_cast<unsigned char>(bytes[0]);
  if (lead == 0x1B) {
    // Alt with an arrow or function key, as rxvt sends it: ESC, then its own.
    if (bytes.size() >= 2 && bytes[1] == '\x1b') bytes.remove_prefix(1);
    return is_whole_escape_sequence(bytes);
  }
  if (encoding == ConsoleEncoding::gbk) return !is_gbk_lead(lead) || is_whole_gbk_character(bytes);
  return is_whole_utf8_character(bytes);
}

}  // namespace bank
