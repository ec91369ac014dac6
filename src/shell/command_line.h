// The command line. The dialogue takes no arguments and ignores any it is
// given; only --help and --version, as the first argument, ask for a text
// instead, as Debian's tools answer them.
#pragma once

#include <optional>
#include <string>

namespace bank {

// The text that the command line asks for in place of the dialogue, in UTF-8:
// a short usage for "--help", the name and version for "--version". Nothing
// for every other command line.
std::optional<std::string> command_line_text(int argc, const char* const* argv);

}  // namespace bank
