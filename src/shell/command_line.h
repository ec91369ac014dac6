// SPDX-License-Identifier: MIT
// The command line. The dialogue takes no arguments; --help and --version ask
// for a text instead, as Debian's tools answer them, and --database keeps the
// accounts in a database, where --init, --import and --export are the
// administrator's commands on it. Every other argument is refused, as GNU
// programs refuse what they do not know, so that a mistyped option never
// starts the dialogue on a user file that nobody else sees.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bank {

// What the command line asks for. The grammar is GNU's for long options:
// in any order, a value either after '=' in the same argument
// (--database=CONNINFO) or as the next argument; a next argument that begins
// with '-' is no value (a mistyped option must not become a file's name),
// unless it is "-" itself or follows "--" (--export -- -accounts.txt). A "--"
// of its own ends the options. No option is abbreviated and there are no
// short options. --help or --version, met before anything wrong, asks for
// its text whatever follows.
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
  // A command line that cannot be carried out, in words, as in
  // "unrecognized option '--databse'"; empty otherwise. It quotes arguments
  // as they were given, in the console's encoding, with any password of a
  // connection string among them hidden.
  std::string error;
};
StoreChoice store_choice(int argc, const char* const* argv);

// The text that the command line asks for in place of the dialogue, in UTF-8:
// a short usage for --help, the name and version for --version. Nothing for
// every other command line.
std::optional<std::string> command_line_text(const StoreChoice& choice);

// The lines of a usage error, in the manner of GNU's programs:
// "bank: ERROR\nTry 'bank --help' for more information.\n".
std::string usage_error_lines(std::string_view error);

// Writes such a text, in the console's encoding, to standard output and gives
// the program's exit status: 0, or 1 when the text could not be written whole
// (a full disk, a reader gone), which is said on standard error as the
// system's tools say it: "bank: write error: No space left on device".
int write_command_line_text(std::string_view bytes);

}  // namespace bank
