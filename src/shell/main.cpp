// SPDX-License-Identifier: MIT
// The entry point: wires the real console and the chosen store to the dialogue.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/console_encoding.h"
#include "platform/file_system.h"
#include "platform/terminal.h"
#include "shell/administration.h"
#include "shell/command_line.h"
#include "shell/file_dialogue.h"
#include "shell/menus.h"
#include "store/file/file_store.h"
#include "store/postgres/conninfo.h"
#include "store/postgres/conninfo_check.h"
#include "store/postgres/postgres_store.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers' build only. Under LOCPATH, a program that merely links
// p11-kit (libpq brings it in, through OpenLDAP and GnuTLS) is told of one
// leak from the C library's setlocale, the list of locale folders it builds
// (__argz_add_sep): a program of three lines that calls setlocale shows it
// linked with libp11-kit and not without. It is the C library's, made once.
// Kept here, the suppression holds also where a test replaces the
// environment of the program it starts.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }
#endif

namespace {

// A standard descriptor that the program was started without (`bank >&-`, as
// a careless script or a cron job starts it) would be the next one a file is
// opened on: the user file, into which the dialogue, or the line about the
// lock, would then be written. Each closed one is held by /dev/null instead,
// as the system's own tools do. False where /dev/null cannot be opened.
bool hold_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open, so the new descriptor is this one.
    if (::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) return false;
  }
  return true;
}

// The C++ runtime reports a failed allocation by throwing, and the exception
// itself takes memory: where malloc has none left, it comes from an emergency
// pool that libstdc++ allocates as it is loaded. Without the pool, the first
// failed allocation aborts the program ("terminate called without an active
// exception"), and so may any exception thrown once memory has run out. The
// pool is some 71 KiB, for which malloc needs at most 1 MiB of address space
// (what it maps where it cannot grow its heap), and before main address space
// is only ever taken, never given back: where this much can be mapped now, as
// malloc maps it, the pool was made.
constexpr std::size_t kRoomForTheRuntimesPool = std::size_t{1} << 20;

bool runtime_had_room_for_its_pool() {
  void* room = ::mmap(nullptr, kRoomForTheRuntimesPool, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return false;
  ::munmap(room, kRoomForTheRuntimesPool);
  return true;
}

// Where there may be no pool, nothing may be allocated: each of the two
// writes is short enough for a string to hold in itself (15 bytes in
// libstdc++), so the GBK terminal's conversion allocates nothing either. The
// program ends by itself, so what was typed is not left to the shell.
void say_out_of_memory(bank::Terminal& terminal) {
  terminal.write("内存不足！");
  terminal.write("\n");
  terminal.discard_unread_input();
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file. Without /dev/null nothing is safe to open:
  // the program ends at once, and its status alone says so.
  if (!hold_closed_standard_descriptors()) return EXIT_FAILURE;
  bank::StoreChoice choice = bank::store_choice(argc, argv);
  // A password in the connection string is hidden from the process list (ps
  // reads the arguments' own memory) before anything else is done; the copy
  // in `choice` is the one used.
  if (choice.conninfo) {
    // With --database=CONNINFO the value begins inside the argument.
    char* arg = argv[choice.conninfo_index] + choice.conninfo_offset;
    std::string masked = bank::mask_in_place(arg);
    std::memcpy(arg, masked.data(), masked.size());
  }
  // A reader that goes away must not end the program with a signal: its exit
  // status is 0 whatever happens to its output.
  std::signal(SIGPIPE, SIG_IGN);
  // Under a file-size limit (ulimit -f) a write past it must fail like a full
  // disk, so that the store removes its part-written new version and says so,
  // rather than kill the program halfway through it.
  std::signal(SIGXFSZ, SIG_IGN);
  bank::ConsoleEncoding encoding = bank::console_encoding_of_environment();
  // Keys are framed, and full-width digits read, in the locale's encoding,
  // which is what the keyboard sends even where the texts below have to stay
  // UTF-8.
  const bank::ConsoleEncoding keyboard = encoding;
  bank::Terminal* terminal = &bank::standard_terminal(keyboard);
  std::optional<bank::GbkTerminal> gbk;
  if (encoding == bank::ConsoleEncoding::gbk) {
    gbk.emplace(*terminal);
    // Without the C library's GBK converter, texts and file name both stay
    // UTF-8 rather than disagree with each other.
    if (gbk->ready()) {
      terminal = &*gbk;
    } else {
      encoding = bank::ConsoleEncoding::utf8;
    }
  }
  // Until here nothing has been allocated that could fail by throwing.
  if (!runtime_had_room_for_its_pool()) {
    say_out_of_memory(*terminal);
    return 0;
  }
  try {
    // The texts of --help and --version come in the console's encoding, as
    // the dialogue's do.
    if (std::optional<std::string> text = bank::command_line_text(choice)) {
      return bank::write_command_line_text(bank::encode_for_console(*text, encoding));
    }
    if (!choice.error.empty()) {
      // The arguments it quotes are in the console's encoding already.
      std::string lines = bank::usage_error_lines(choice.error);
      terminal->write_error(bank::name_from_console(lines, encoding).value_or(lines));
      return 2;
    }
    if (choice.conninfo) {
      // Before the menu: a connection string that libpq cannot read would
      // otherwise fail every screen of the dialogue.
      if (bank::Status s = bank::check_conninfo(*choice.conninfo); !s.is_ok()) {
        terminal->write_error("bank: " + s.message() + "\n");
        return 2;
      }
    }
    if (choice.action == bank::StoreChoice::Action::init) {
      return bank::initialize(*choice.conninfo, *terminal);
    }
    if (choice.action != bank::StoreChoice::Action::dialogue) {
      // The file's name on the command line is in the console's encoding, as
      // everything typed; inside the program it is UTF-8, as every name.
      std::optional<std::string> file = bank::name_from_console(choice.file, encoding);
      if (!file) {
        terminal->write_error("bank: the file's name is not in the console's encoding\n");
        return 2;
      }
      choice.file = *file;
      return bank::administer(choice, bank::real_file_system(encoding), *terminal);
    }
    bank::Console console(*terminal, keyboard);
    if (choice.conninfo) {
      bank::PostgresStore::Options options;
      options.tell = [&console](const std::string& line) {
        console.print_error_line(bank::prefix_lines("bank: ", line));
      };
      bank::PostgresStore store(*choice.conninfo, options);
      return bank::run_bank(console, store);
    }
    return bank::run_bank(console, bank::real_file_system(encoding),
                          std::string(bank::kUserFileName));
  } catch (const std::bad_alloc&) {
    // The dialogue says so itself; this is memory that ran out before it
    // began, or as it said so.
    say_out_of_memory(*terminal);
    return 0;
  }
}
