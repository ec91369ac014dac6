// SPDX-License-Identifier: MIT
#include "shell/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bank {

// Picks out what the command line asks for by fixed argument positions, with no search for
// options. Two parsers test the first argument against different words, so at most one of them
// finds something to act on, and neither prints: a bad command line comes back as words in the
// result. The writer sends a text straight to the descriptor and turns how that went into an exit
// status.
std::optional<std::string> command_line_text(int argc, const char* const* argv) {
  if (argc < 2) return std::nullopt;
  std::string_view first = argv[1];
  if (first == "--version") return std::string("bank " BANK_VERSION "\n");
  if (first != "--help") return std::nullopt;
  return std::string(
      "Usage: bank\n"
      "       bank --database CONNINFO\n"
      "       bank --database CONNINFO --import FILE | --export FILE\n"
      "       bank --help | --version\n"
      "\n"
      "bank keeps bank accounts in the file 用户信息.txt of the directory it is\n"
      "started in, or with --database in the table yonghu of a PostgreSQL\n"
      "database, through an interactive dialogue in Simplified Chinese on\n"
      "standard input and output. Other arguments are ignored.\n"
      "\n"
      "  --database CONNINFO  keep the accounts in the database that CONNINFO names:\n"
      "                       a libpq connection string or URI, as in\n"
      "                       'host=db.example dbname=bank user=teller'\n"
      "  --import FILE        load the user file FILE into the database's empty\n"
      "                       table, then exit\n"
      "  --export FILE        write the database's accounts to the user file FILE,\n"
      "                       then exit\n"
      "  --help               print this help and exit\n"
      "  --version            print the version and exit\n"
      "\n"
      "The whole dialogue is described in the manual: man bank\n");
}

// Loops because one write may take only part of the bytes; an empty text writes nothing and gives
// 0.
int write_command_line_text(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    // An interrupted call that returns -1 has written nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A text that was asked for and not written fails the program, as it
      // does with coreutils; the dialogue's output, by contrast, goes on
      // regardless, since its reader may leave at any moment.
      std::string line =
          std::string("bank: write error: ") + std::strerror(n < 0 ? errno : EIO) + "\n";
      // Tried once only: if standard error fails too, the status of 1 still tells the caller.
      ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
      (void)ignored;
      return 1;
    }
    // If 4 of 10 bytes were taken, the next turn starts at the fifth.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// A set error leaves the action at dialogue, and conninfo may be set beside it, so a caller must
// look at the error before it acts on the rest.
StoreChoice store_choice(int argc, const char* const* argv) {
  StoreChoice choice;
  if (argc < 2 || std::string_view(argv[1]) != "--database") return choice;
  if (argc < 3) {
    choice.error = "--database needs a connection string (bank --help)";
    return choice;
  }
  choice.conninfo = argv[2];
  choice.conninfo_index = 2;
  if (argc < 4) return choice;
  std::string_view action = argv[3];
  if (action != "--import" && action != "--export") return choice;
  // The program's own name counts in argc: "bank --database X --export" makes 4, so argv[4] would
  // not be a file name.
  if (argc < 5) {
    choice.error = std::string(action) + " needs a file (bank --help)";
    return choice;
  }
  choice.action = action == "--import" ? StoreChoice::Action::import : StoreChoice::Action::export_;
  choice.file = argv[4];
  return choice;
}

}  // namespace bank
