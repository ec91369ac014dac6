// SPDX-License-Identifier: MIT
// The connection string that names the database, as the administrator gives
// it with --database: a libpq "keyword=value" string or a postgresql:// URI.
// What is here reads it only far enough to hide its password; libpq alone
// parses it for the connection. No libpq here: main uses it before any
// connection is made.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bank {

// Where a password stands in a connection string, as it was written (quoted,
// escaped or percent-encoded): [start, start + size).
struct Span {
  std::size_t start = 0;
  std::size_t size = 0;
};

// The spans of every password given in `conninfo`: the values of the keyword
// "password" in a keyword=value string, and in a URI the part after the
// user name's ':' and the values of a "password" parameter. A string that is
// malformed is read as far as it can be.
std::vector<Span> password_spans(std::string_view conninfo);

// `conninfo` with each byte of its passwords replaced by '*', its length
// kept: what stands in the process's arguments after the start, where
// nothing may be longer than it was.
std::string mask_in_place(std::string_view conninfo);

// `text` with every occurrence of each of `secrets` (the empty ones aside)
// replaced by "********": for messages that may quote a password.
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace bank
