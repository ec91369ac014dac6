// SPDX-License-Identifier: MIT
#include "store/postgres/conninfo_check.h"

#include "store/postgres/libpq.h"

namespace bank {

std::string without_quoted_parts(std::string_view reason) {
  std::string line(reason);
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  // What libpq quotes is the string's own text, which may hold quotes of its
  // own: only what stands before the first quote and after the last one is
  // surely libpq's. So is a separator that its text names first, as in
  // `missing "=" after "..."`, which is kept.
  std::string kept;
  std::size_t first = line.find('"');
  if (first != std::string::npos) {
    const std::string_view before = std::string_view(line).substr(0, first);
    const bool names_a_separator = before.ends_with("missing ") || before.ends_with("separator ") ||
                                   before.ends_with("matching ");
    for (std::string_view separator : {"\"=\" ", "\"]\" "}) {
      if (names_a_separator && line.compare(first, separator.size(), separator) == 0) {
        kept = line.substr(0, first + separator.size());
        line.erase(0, first + separator.size());
        first = line.find('"');
        break;
      }
    }
  }
  if (first != std::string::npos) {
    const std::size_t last = line.rfind('"');
    // A lone quote: what follows it may be the string's, and goes too.
    const std::string after = last > first ? line.substr(last + 1) : "";
    const bool text_after = after.find_first_not_of(" :") != std::string::npos;
    line = line.substr(0, first) + (text_after ? "..." + after : "");
  }
  line = kept + line;
  while (!line.empty() && (line.back() == ' ' || line.back() == ':')) line.pop_back();
  return line;
}

Status check_conninfo(const std::string& conninfo) {
  std::string missing;
  if (!load_libpq(&missing)) return Status::ok();
  char* error = nullptr;
  PQconninfoOption* options = pq().PQconninfoParse(conninfo.c_str(), &error);
  if (options) {
    pq().PQconninfoFree(options);
    return Status::ok();
  }
  // No message and no options: libpq ran out of memory.
  std::string reason = without_quoted_parts(error ? error : "out of memory");
  pq().PQfreemem(error);
  return Status::io_error("database: the connection string cannot be read: " + reason);
}

}  // namespace bank
