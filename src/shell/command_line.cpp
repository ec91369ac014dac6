// SPDX-License-Identifier: MIT
#include "shell/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/postgres/conninfo.h"

namespace bank {
namespace {

using Action = StoreChoice::Action;

struct Option {
  std::string_view name;
  Action action;      // dialogue for --database, which names the store only
  const char* needs;  // what its value is, for the message of a missing one;
                      // null for an option without a value
};
constexpr Option kOptions[] = {
    {"--database", Action::dialogue, "a connection string"},
    {"--init", Action::init, nullptr},
    {"--import", Action::import, "a file"},
    {"--export", Action::export_, "a file"},
    {"--help", Action::help, nullptr},
    {"--version", Action::version, nullptr},
};

// An argument as a message quotes it: control bytes, which could drive the
// terminal, as '?', and a password in what looks like a connection string
// (the connection string typed without its --database) hidden.
std::string quoted(std::string_view arg) {
  std::string shown(arg);
  if (shown.find('=') != std::string::npos || shown.rfind("postgres", 0) == 0) {
    shown = mask_in_place(shown);
  }
  for (char& c : shown) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = '?';
  }
  return "'" + shown + "'";
}

StoreChoice refused(std::string error) {
  StoreChoice choice;
  choice.error = std::move(error);
  return choice;
}

}  // namespace

StoreChoice store_choice(int argc, const char* const* argv) {
  StoreChoice choice;
  std::optional<std::string_view> command;  // --init, --import or --export
  std::optional<std::string_view> operand;  // the first argument that is no option
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      if (i + 1 < argc && !operand) operand = argv[i + 1];
      break;
    }
    // "-" alone is no option, as for GNU's programs: an operand here.
    if (arg.size() < 2 || arg[0] != '-') {
      if (!operand) operand = arg;
      continue;
    }
    if (arg[1] != '-') return refused("invalid option -- " + quoted(arg.substr(1, 1)));
    const std::size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const Option* option = nullptr;
    for (const Option& o : kOptions) {
      if (o.name == name) option = &o;
    }
    // Only the name is quoted: what follows '=' may be a password.
    if (!option) return refused("unrecognized option " + quoted(name));
    if (!option->needs) {
      if (eq != std::string_view::npos) {
        return refused("option " + quoted(name) + " doesn't allow an argument");
      }
      if (option->action == Action::help || option->action == Action::version) {
        StoreChoice text;
        text.action = option->action;
        return text;
      }
    }
    std::string_view value;
    int value_index = i;
    std::size_t value_offset = 0;
    if (option->needs) {
      if (eq != std::string_view::npos) {
        value = arg.substr(eq + 1);
        value_offset = eq + 1;
      } else if (i + 2 < argc && std::string_view(argv[i + 1]) == "--") {
        value_index = i += 2;
        value = argv[i];
      } else if (i + 1 < argc && (argv[i + 1][0] != '-' || std::string_view(argv[i + 1]) == "-")) {
        value_index = ++i;
        value = argv[i];
      } else {
        return refused(std::string(name) + " needs " + option->needs);
      }
    }
    if (option->action == Action::dialogue) {
      if (choice.conninfo) return refused("--database may be given only once");
      choice.conninfo = std::string(value);
      choice.conninfo_index = value_index;
      choice.conninfo_offset = value_offset;
      continue;
    }
    if (command) return refused("only one of --init, --import and --export may be given");
    command = name;
    choice.action = option->action;
    if (option->needs) {
      // No file has an empty name; a connection string may be empty, for
      // libpq's environment to give all of it.
      if (value.empty()) return refused(std::string(name) + " needs " + option->needs);
      choice.file = std::string(value);
    }
  }
  if (operand) return refused("unexpected argument " + quoted(*operand));
  if (command && !choice.conninfo) return refused(std::string(*command) + " needs --database");
  return choice;
}

std::optional<std::string> command_line_text(const StoreChoice& choice) {
  if (choice.action == Action::version) return std::string("bank " BANK_VERSION "\n");
  if (choice.action != Action::help) return std::nullopt;
  return std::string(
      "Usage: bank\n"
      "       bank --database CONNINFO\n"
      "       bank --database CONNINFO --init | --import FILE | --export FILE\n"
      "       bank --help | --version\n"
      "\n"
      "bank keeps bank accounts in the file 用户信息.txt of the directory it is\n"
      "started in, or with --database in the table yonghu of a PostgreSQL\n"
      "database, through an interactive dialogue in Simplified Chinese on\n"
      "standard input and output.\n"
      "\n"
      "  --database CONNINFO  keep the accounts in the database that CONNINFO names:\n"
      "                       a libpq connection string or URI, as in\n"
      "                       'host=db.example dbname=bank user=teller'\n"
      "  --init               create the database's table yonghu, empty, then exit\n"
      "  --import FILE        load the user file FILE into the database's empty\n"
      "                       table, then exit\n"
      "  --export FILE        write the database's accounts to the user file FILE,\n"
      "                       then exit\n"
      "  --help               print this help and exit\n"
      "  --version            print the version and exit\n"
      "\n"
      "A value may also follow '=' (--database=CONNINFO), and a FILE that begins\n"
      "with '-' follows '--' (--export -- -backup.txt). Any other argument is\n"
      "refused, with exit status 2.\n"
      "\n"
      "The whole dialogue is described in the manual: man bank\n");
}

std::string usage_error_lines(std::string_view error) {
  return "bank: " + std::string(error) + "\nTry 'bank --help' for more information.\n";
}

// Loops because one write may take only part of the bytes; an empty text writes nothing and gives
// 0.
int write_command_line_text(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    // An interrupted call that returns -1 has written nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A text asked for and not written fails, as with coreutils; the
      // dialogue's output goes on regardless, as its reader may leave any time.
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

}  // namespace bank
