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
#include "shell/database_dialogue.h"
#include "shell/file_dialogue.h"
#include "shell/menus.h"
#include "store/file/file_store.h"
#include "store/postgres/conninfo.h"
#include "store/postgres/conninfo_check.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers' build only: under LOCPATH, a program linked with p11-kit (which
// libpq brings in) is told of the C library's setlocale leak, made once. Here,
// the suppression holds whatever environment a test gives the program.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }
#endif

namespace {

// A standard descriptor the program was started without (`bank >&-`) would be
// the user file's next, and the dialogue written into it: /dev/null holds each
// closed one, as the system's tools do. False where it cannot be opened.
bool hold_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open, so the new descriptor is this one.
    if (::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) return false;
  }
  return true;
}

// Where 1 MiB can be mapped now, as malloc maps it, libstdc++ had room for the
// emergency pool its exceptions need once memory runs out (docs/INTERNALS.md,
// "Starting").
constexpr std::size_t kRoomForTheRuntimesPool = std::size_t{1} << 20;

bool runtime_had_room_for_its_pool() {
  void* room = ::mmap(nullptr, kRoomForTheRuntimesPool, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return false;
  ::munmap(room, kRoomForTheRuntimesPool);
  return true;
}

// Allocates nothing, as there may be no pool: each write fits in a string's own
// 15 bytes, so the GBK terminal's conversion allocates nothing either.
void say_out_of_memory(bank::Terminal& terminal) {
  terminal.write("内存不足！");
  terminal.write("\n");
  terminal.discard_unread_input();
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file; without /dev/null the status alone says so.
  if (!hold_closed_standard_descriptors()) return EXIT_FAILURE;
  bank::StoreChoice choice = bank::store_choice(argc, argv);
  // A password in the connection string is hidden from ps, which reads the
  // arguments' memory, before anything else; the copy in `choice` is used.
  if (choice.conninfo) {
    // With --database=CONNINFO the value begins inside the argument.
    char* arg = argv[choice.conninfo_index] + choice.conninfo_offset;
    std::string masked = bank::mask_in_place(arg);
    std::memcpy(arg, masked.data(), masked.size());
  }
  // A reader gone, or a write past ulimit -f, fails a write rather than kill
  // the program (docs/INTERNALS.md, "Signals").
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  bank::ConsoleEncoding encoding = bank::console_encoding_of_environment();
  // What the keyboard sends, even where the texts below have to stay UTF-8.
  const bank::ConsoleEncoding keyboard = encoding;
  bank::Terminal* terminal = &bank::standard_terminal(keyboard);
  std::optional<bank::GbkTerminal> gbk;
  if (encoding == bank::ConsoleEncoding::gbk) {
    gbk.emplace(*terminal);
    // Without a GBK converter, texts and file name both stay UTF-8, and agree.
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
    // In the console's encoding, as the dialogue's texts.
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
    if (choice.conninfo) return bank::run_bank(console, *choice.conninfo);
    return bank::run_bank(console, bank::real_file_system(encoding),
                          std::string(bank::kUserFileName));
  } catch (const std::bad_alloc&) {
    // The dialogue says so itself; this is memory that ran out before it
    // began, or as it said so.
    say_out_of_memory(*terminal);
    return 0;
  }
}
