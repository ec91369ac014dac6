// SPDX-License-Identifier: MIT
// The connection string that names the database, as the administrator gives
// it with --database: a libpq "keyword=value" string, a postgresql:// URI, or
// a database's name. What is here finds its secrets (the values of the
// keywords that libpq itself marks as secret: password, sslpassword) where
// libpq finds them, so as to hide them; libpq alone reads the string for the
// connection. It loads libpq to ask it, the store's library.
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

// The secrets of one connection string.
struct ConnInfoSecrets {
  // Where libpq cannot read the string (or there is no libpq to ask), every
  // byte of it may be a secret, and this says why in words that quote none
  // of it: "the connection string cannot be read (invalid connection
  // option)". Empty where it can be read.
  std::string unreadable;
  // Where the secrets stand as written, escaped, quoted or percent-encoded,
  // and every other place where their text occurs: what the process list
  // must not show. All of the string where it cannot be read.
  std::vector<Span> spans;
  // The secrets' texts, as libpq gives them and as they were written: what
  // no message may show. Never an empty one.
  std::vector<std::string> texts;
  // Whether all of the string is taken for a secret: where libpq cannot read
  // it, is not there to ask, or reads it otherwise than this file does.
  bool whole = false;
};
ConnInfoSecrets find_secrets(std::string_view conninfo);

// `conninfo` with each byte of its spans replaced by '*', its length kept:
// what stands in the process's arguments after the start, where nothing may
// be longer than it was. `conninfo` may be the value part of an argument.
std::string mask_in_place(std::string_view conninfo);

// Whether `text` holds any of `secrets`: a message that does is not shown,
// not even with the secret starred, which would spell it by the words
// around it.
bool contains_secret(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace bank
