// SPDX-License-Identifier: MIT
// The secrets of the connection string given with --database (keywords,
// URI or a database's name), found where libpq finds them, so as to hide
// them (docs/INTERNALS.md, "Secrets in a connection string").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bank {

// Bytes of a connection string as it was written: [start, start + size).
struct Span {
  std::size_t start = 0;
  std::size_t size = 0;
};

struct ConnInfoSecrets {
  // Why libpq cannot read the string, quoting none of it; empty where it can.
  std::string unreadable;
  // Every place where a secret's text stands: what `ps` must not show.
  std::vector<Span> spans;
  // The secrets as libpq gives them and as written: what no message may show.
  std::vector<std::string> texts;
  // All of the string is taken for a secret: libpq cannot read it, is
  // missing, or reads it otherwise than this file does.
  bool whole = false;
};
ConnInfoSecrets find_secrets(std::string_view conninfo);

// `conninfo` with its spans starred, its length kept: for the process's arguments.
std::string mask_in_place(std::string_view conninfo);

// A message that holds a secret is never shown, not even starred: the words
// around the stars would spell it.
bool contains_secret(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace bank
