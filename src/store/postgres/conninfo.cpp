// SPDX-License-Identifier: MIT
#include "store/postgres/conninfo.h"

namespace bank {
namespace {

// The whitespace that libpq skips between keywords.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_uri(std::string_view s) {
  return s.substr(0, 13) == "postgresql://" || s.substr(0, 11) == "postgres://";
}

// keyword = value pairs, as libpq's own reader takes them: a value is either
// quoted with '…' (a backslash takes the next byte as it is) or runs to the
// next whitespace (a backslash there too).
void keyword_spans(std::string_view s, std::vector<Span>* out) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    while (i < n && is_space(s[i])) ++i;
    if (i == n) return;
    std::size_t key_start = i;
    while (i < n && s[i] != '=' && !is_space(s[i])) ++i;
    std::string_view key = s.substr(key_start, i - key_start);
    while (i < n && is_space(s[i])) ++i;
    if (i == n || s[i] != '=') {
      // Malformed: what follows may be a password written without its '=',
      // and libpq's message quotes it; it is hidden as a value would be.
      if (key == "password") {
        std::size_t start = i;
        while (i < n && !is_space(s[i])) ++i;
        out->push_back({start, i - start});
      }
      continue;
    }
    ++i;
    while (i < n && is_space(s[i])) ++i;
    std::size_t start = i;
    if (i < n && s[i] == '\'') {
      ++i;
      while (i < n && s[i] != '\'') i += s[i] == '\\' && i + 1 < n ? 2 : 1;
      if (i < n) ++i;
    } else {
      while (i < n && !is_space(s[i])) i += s[i] == '\\' && i + 1 < n ? 2 : 1;
    }
    if (key == "password") out->push_back({start, i - start});
  }
}

// postgresql://user:password@host/db?password=...&...
void uri_spans(std::string_view s, std::vector<Span>* out) {
  std::size_t i = s.find("://") + 3;
  // The user information ends at an '@' that comes before the path and the
  // parameters.
  std::size_t end = s.find_first_of("/?", i);
  if (end == std::string_view::npos) end = s.size();
  std::size_t at = s.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string_view::npos && at >= i) {
    std::size_t colon = s.find(':', i);
    if (colon != std::string_view::npos && colon < at) out->push_back({colon + 1, at - colon - 1});
  }
  std::size_t query = s.find('?', i);
  if (query == std::string_view::npos) return;
  for (std::size_t p = query + 1; p < s.size();) {
    std::size_t amp = s.find('&', p);
    if (amp == std::string_view::npos) amp = s.size();
    std::string_view param = s.substr(p, amp - p);
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && param.substr(0, eq) == "password") {
      out->push_back({p + eq + 1, param.size() - eq - 1});
    }
    p = amp + 1;
  }
}

}  // namespace

std::vector<Span> password_spans(std::string_view conninfo) {
  std::vector<Span> spans;
  if (is_uri(conninfo)) {
    uri_spans(conninfo, &spans);
  } else {
    keyword_spans(conninfo, &spans);
  }
  return spans;
}

std::string mask_in_place(std::string_view conninfo) {
  std::string masked(conninfo);
  for (const Span& span : password_spans(conninfo)) {
    for (std::size_t i = 0; i < span.size; ++i) masked[span.start + i] = '*';
  }
  return masked;
}

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
  static constexpr std::string_view kMask = "********";
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kMask.size())) {
      text.replace(at, secret.size(), kMask);
    }
  }
  return text;
}

}  // namespace bank
