// SPDX-License-Identifier: MIT
#include "store/postgres/conninfo.h"

#include <cstring>
#include <optional>
#include <set>

#include "store/postgres/libpq.h"

namespace bank {
namespace {

// A value as libpq reads it: where it stands (quotes included), decoded.
struct Written {
  std::string keyword;
  Span span;
  std::string value;
  bool quoted = false;

  std::string_view spelling(std::string_view s) const {
    return quoted ? s.substr(span.start + 1, span.size - 2) : s.substr(span.start, span.size);
  }
};

// The whitespace that libpq skips between keywords.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::size_t uri_prefix_length(std::string_view s) {
  if (s.starts_with("postgresql://")) return 13;
  if (s.starts_with("postgres://")) return 11;
  return 0;
}

// What libpq expands where it is given as the database's name; anything
// else is the name itself.
bool is_connection_string(std::string_view s) {
  return uri_prefix_length(s) != 0 || s.find('=') != std::string_view::npos;
}

// keyword = value pairs as libpq's reader takes them, quoted or not, a
// backslash taking the next byte. False where libpq refuses the string.
bool read_keywords(std::string_view s, std::vector<Written>* out) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (is_space(s[i])) {
      ++i;
      continue;
    }
    const std::size_t key_start = i;
    while (i < n && s[i] != '=' && !is_space(s[i])) ++i;
    std::string keyword(s.substr(key_start, i - key_start));
    while (i < n && is_space(s[i])) ++i;
    if (i == n || s[i] != '=') return false;
    ++i;
    while (i < n && is_space(s[i])) ++i;
    Written w{std::move(keyword), {}, {}, false};
    if (i < n && s[i] == '\'') {
      w.span.start = i++;
      for (;;) {
        if (i == n) return false;
        if (s[i] == '\\') {
          if (++i < n) w.value.push_back(s[i++]);
          continue;
        }
        if (s[i] == '\'') break;
        w.value.push_back(s[i++]);
      }
      w.span.size = ++i - w.span.start;
      w.quoted = true;
    } else {
      w.span.start = i;
      while (i < n && !is_space(s[i])) {
        if (s[i] == '\\') {
          if (++i < n) w.value.push_back(s[i++]);
        } else {
          w.value.push_back(s[i++]);
        }
      }
      w.span.size = i - w.span.start;
    }
    out->push_back(std::move(w));
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URI's %XX escapes decoded; none where libpq refuses them.
std::optional<std::string> uri_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

bool add_decoded(std::string_view s, std::string keyword, std::size_t start, std::size_t size,
                 std::vector<Written>* out) {
  std::optional<std::string> value = uri_decode(s.substr(start, size));
  if (!value) return false;
  out->push_back({std::move(keyword), {start, size}, std::move(*value), false});
  return true;
}

// postgresql://user:password@host:port,.../dbname?keyword=value&..., as
// libpq's reader walks it: the password ends at the first '@' before a '/'.
// *user_info runs on to the last such '@', for an '@' left unescaped.
bool read_uri(std::string_view s, std::vector<Written>* out, std::optional<Span>* user_info) {
  const std::size_t n = s.size();
  std::size_t p = uri_prefix_length(s);
  std::size_t q = p;
  while (q < n && s[q] != '@' && s[q] != '/') ++q;
  if (q < n && s[q] == '@') {
    std::size_t r = p;
    while (s[r] != ':' && s[r] != '@') ++r;
    if (r > p && !add_decoded(s, "user", p, r - p, out)) return false;
    if (s[r] == ':') {
      if (q > r + 1 && !add_decoded(s, "password", r + 1, q - r - 1, out)) return false;
      std::size_t authority_end = s.find('/', q);
      if (authority_end == std::string_view::npos) authority_end = n;
      std::size_t last_at = s.rfind('@', authority_end - 1);
      *user_info = Span{r + 1, last_at - r - 1};
    }
    p = q + 1;
  }
  auto ends_host = [](char c) { return c == ':' || c == '/' || c == '?' || c == ','; };
  char terminator = '\0';
  for (;;) {
    if (p < n && s[p] == '[') {
      const std::size_t host = ++p;
      while (p < n && s[p] != ']') ++p;
      if (p == n || p == host) return false;
      ++p;
      if (p < n && !ends_host(s[p])) return false;
    } else {
      while (p < n && !ends_host(s[p])) ++p;
    }
    terminator = p < n ? s[p] : '\0';
    if (terminator == ':') {
      ++p;
      while (p < n && s[p] != '/' && s[p] != '?' && s[p] != ',') ++p;
      terminator = p < n ? s[p] : '\0';
    }
    if (terminator != ',') break;
    ++p;
  }
  if (terminator != '\0' && terminator != '?') {
    ++p;
    while (p < n && s[p] != '?') ++p;
    terminator = p < n ? s[p] : '\0';
  }
  if (terminator == '\0') return true;
  ++p;
  while (p < n) {
    const std::size_t key_start = p;
    std::size_t eq = std::string_view::npos;
    for (;;) {
      if (p < n && s[p] == '=') {
        if (eq != std::string_view::npos) return false;
        eq = p++;
      } else if (p == n || s[p] == '&') {
        break;
      } else {
        ++p;
      }
    }
    if (eq == std::string_view::npos) return false;
    std::optional<std::string> keyword = uri_decode(s.substr(key_start, eq - key_start));
    if (!keyword || !add_decoded(s, *keyword, eq + 1, p - eq - 1, out)) return false;
    if (p < n) ++p;
  }
  return true;
}

// libpq's reason without its quoted parts, each maybe a piece of the string,
// but a quoted punctuation byte of libpq's own (the '=' it missed). None
// where quotes cannot be told apart: the string holds one, or the reason is
// translated.
std::string without_quoted_parts(std::string_view reason, std::string_view conninfo) {
  if (conninfo.find('"') != std::string_view::npos) return "";
  for (char c : reason) {
    if (static_cast<unsigned char>(c) >= 0x80) return "";
  }
  std::string out;
  for (std::size_t i = 0; i < reason.size(); ++i) {
    if (reason[i] != '"') {
      out.push_back(reason[i] == '\n' || reason[i] == '\t' ? ' ' : reason[i]);
      continue;
    }
    std::size_t close = reason.find('"', i + 1);
    if (close == std::string_view::npos) break;
    std::string_view quoted = reason.substr(i + 1, close - i - 1);
    if (quoted.size() == 1 && std::strchr("=]:/?&@[,", quoted[0]) != nullptr) {
      out.append(reason.substr(i, close - i + 1));
    }
    i = close;
  }
  // The spaces and the colon that stood around a part left out.
  std::string tidy;
  for (char c : out) {
    if (c == ' ' && (tidy.empty() || tidy.back() == ' ')) continue;
    tidy.push_back(c);
  }
  while (!tidy.empty() && (tidy.back() == ' ' || tidy.back() == ':')) tidy.pop_back();
  return tidy;
}

void all_of_it(std::string_view conninfo, ConnInfoSecrets* out) {
  out->whole = true;
  out->spans = {Span{0, conninfo.size()}};
  if (!conninfo.empty()) out->texts = {std::string(conninfo)};
}

void add_text(std::string text, std::vector<std::string>* texts) {
  if (text.empty()) return;
  for (const std::string& t : *texts) {
    if (t == text) return;
  }
  texts->push_back(std::move(text));
}

}  // namespace

ConnInfoSecrets find_secrets(std::string_view conninfo) {
  ConnInfoSecrets found;
  if (!is_connection_string(conninfo)) return found;
  std::string why;
  if (!load_libpq(&why)) {
    // Nothing will connect, and the first connection says why.
    all_of_it(conninfo, &found);
    return found;
  }
  const std::string text(conninfo);
  char* error = nullptr;
  PQconninfoOption* options = pq().PQconninfoParse(text.c_str(), &error);
  if (!options) {
    all_of_it(conninfo, &found);
    found.unreadable = "the connection string cannot be read";
    const std::string reason = error ? without_quoted_parts(error, conninfo) : "out of memory";
    if (!reason.empty()) found.unreadable += " (" + reason + ")";
    pq().PQfreemem(error);
    return found;
  }
  // libpq marks the keywords whose values it never shows.
  std::set<std::string> secret_keywords;
  std::vector<std::pair<std::string, std::string>> libpq_secrets;
  for (const PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->dispchar || o->dispchar[0] != '*') continue;
    secret_keywords.insert(o->keyword);
    if (o->val && *o->val) libpq_secrets.emplace_back(o->keyword, o->val);
  }
  pq().PQconninfoFree(options);

  std::vector<Written> written;
  std::optional<Span> user_info;
  const bool read = uri_prefix_length(conninfo) ? read_uri(conninfo, &written, &user_info)
                                                : read_keywords(conninfo, &written);
  // Where this reading and libpq's disagree on a secret, all of it is one.
  bool agreed = read;
  for (const auto& [keyword, value] : libpq_secrets) {
    const Written* last = nullptr;
    for (const Written& w : written) {
      if (w.keyword == keyword) last = &w;
    }
    if (!last || last->value != value) agreed = false;
  }
  if (!agreed) {
    all_of_it(conninfo, &found);
    for (const auto& [keyword, value] : libpq_secrets) add_text(value, &found.texts);
    return found;
  }
  for (const Written& w : written) {
    if (!secret_keywords.count(w.keyword)) continue;
    found.spans.push_back(w.span);
    add_text(w.value, &found.texts);
    add_text(std::string(w.spelling(conninfo)), &found.texts);
  }
  for (const auto& [keyword, value] : libpq_secrets) add_text(value, &found.texts);
  if (user_info) found.spans.push_back(*user_info);
  // A secret's text is hidden wherever else it stands, as in a user name.
  for (const std::string& secret : found.texts) {
    for (std::size_t at = conninfo.find(secret); at != std::string_view::npos;
         at = conninfo.find(secret, at + 1)) {
      found.spans.push_back({at, secret.size()});
    }
  }
  return found;
}

std::string mask_in_place(std::string_view conninfo) {
  std::string masked(conninfo);
  for (const Span& span : find_secrets(conninfo).spans) {
    for (std::size_t i = 0; i < span.size; ++i) masked[span.start + i] = '*';
  }
  return masked;
}

bool contains_secret(std::string_view text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (!secret.empty() && text.find(secret) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace bank
