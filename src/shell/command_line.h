// SPDX-License-Identifier: MIT
// The command line: none for the dialogue, --help, --version, --database and
// the administrator's --init, --import and --export. Anything else is refused,
// so that a mistyped option never starts the dialogue on the wrong store.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bank {

// What the command line asks for, by GNU's grammar of long options: a value
// after '=' or as the next argument, which is no value where it begins with '-'
// (a mistyped option must not become a file's name), unless it is "-" or
// follows "--" (--export -- -a.txt). "--" alone ends the options; none is short
// or abbreviated. --help or --version, met before anything wrong, wins.
struct StoreChoice {
  enum class Action { dialogue, help, version, init, import, export_ };
  Action action = Action::dialogue;
  // The connection string after --database; none for the user file.
  std::optional<std::string> conninfo;
  // Where it stands among the arguments, to hide its password there: the
  // argument's index, and the value's first byte in it (past "--database=").
  int conninfo_index = 0;
  std::size_t conninfo_offset = 0;
  std::string file;  // after --import or --export, as given
  // Why the command line cannot be carried out ("unrecognized option
  // '--databse'"), or empty; arguments quoted as given, any password hidden.
  std::string error;
};
StoreChoice store_choice(int argc, const char* const* argv);

// The UTF-8 text of --help or --version; nothing for any other command line.
std::optional<std::string> command_line_text(const StoreChoice& choice);

// The lines of a usage error, in the manner of GNU's programs:
// "bank: ERROR\nTry 'bank --help' for more information.\n".
std::string usage_error_lines(std::string_view error);

// Writes such a text to standard output; the exit status is 1 where it could not
// be written whole, said on standard error ("bank: write error: ..."), else 0.
int write_command_line_text(std::string_view bytes);

}  // namespace bank
