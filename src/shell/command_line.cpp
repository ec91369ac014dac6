#include "shell/command_line.h"

#include <string_view>

namespace bank {

std::optional<std::string> command_line_text(int argc, const char* const* argv) {
  if (argc < 2) return std::nullopt;
  std::string_view first = argv[1];
  if (first == "--version") return std::string("bank " BANK_VERSION "\n");
  if (first != "--help") return std::nullopt;
  return std::string(
      "Usage: bank\n"
      "       bank --help | --version\n"
      "\n"
      "bank keeps bank accounts in the file 用户信息.txt of the directory it is\n"
      "started in, through an interactive dialogue in Simplified Chinese on\n"
      "standard input and output. Other arguments are ignored.\n"
      "\n"
      "  --help     print this help and exit\n"
      "  --version  print the version and exit\n"
      "\n"
      "The whole dialogue is described in the manual: man bank\n");
}

}  // namespace bank
