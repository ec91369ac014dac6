// SPDX-License-Identifier: MIT
// The command line. The dialogue takes no arguments and ignores any it is
// given; only --help and --version, as the first argument, ask for a text
// instead, as Debian's tools answer them, and --database, as the first
// argument, keeps the accounts in a database, where --import and --export
// after it move them between a user file and the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bank {

// The text that the command line asks for in place of the dialogue, in UTF-8:
// a short usage for "--help", the name and version for "--version". Nothing
// for every other command line.
std::optional<std::string> command_line_text(int argc, const char* const* argv);

// Writes such a text, in the console's encoding, to standard output and gives
// the program's exit status: 0, or 1 when the text could not be written whole
// (a full disk, a reader gone), which is said on standard error as the
// system's tools say it: "bank: write error: No space left on device".
int write_command_line_text(std::string_view bytes);

// Where the command line keeps the accounts, and what it asks to do with them.
struct StoreChoice {
  enum class Action { dialogue, import, export_ };
  Action action = Action::dialogue;
  // The connection string after --database; none for the user file.
  std::optional<std::string> conninfo;
  // Its place among the arguments, to hide its password there.
  int conninfo_index = 0;
  std::string file;  // after --import or --export
  // A command line that cannot be carried out, in words; empty otherwise.
  std::string error;
};
// "bank --database CONNINFO [--import FILE | --export FILE]"; arguments after
// these are ignored, as every argument of the plain dialogue is.
StoreChoice store_choice(int argc, const char* const* argv);

}  // namespace bank
