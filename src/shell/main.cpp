// The entry point: wires the real console and the chosen store to the dialogue.
#include <csignal>
#include <cstring>
#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/console_encoding.h"
#include "platform/file_system.h"
#include "platform/terminal.h"
#include "shell/administration.h"
#include "shell/command_line.h"
#include "shell/menus.h"
#include "store/file_store.h"
#include "store/postgres/conninfo.h"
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

int main(int argc, char** argv) {
  bank::StoreChoice choice = bank::store_choice(argc, argv);
  // A password in the connection string is hidden from the process list (ps
  // reads the arguments' own memory) before anything else is done; the copy
  // in `choice` is the one used.
  if (choice.conninfo) {
    char* arg = argv[choice.conninfo_index];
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
  // Keys are framed in the locale's encoding, which is what the keyboard sends
  // even where the texts below have to stay UTF-8.
  bank::Terminal* terminal = &bank::standard_terminal(encoding);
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
  // The texts of --help and --version go through the same terminal as the
  // dialogue's, so that a GBK console gets them in GBK too.
  if (std::optional<std::string> text = bank::command_line_text(argc, argv)) {
    terminal->write(*text);
    return 0;
  }
  if (!choice.error.empty()) {
    terminal->write_error("bank: " + choice.error + "\n");
    return 2;
  }
  // The server's messages come in the console's encoding, as the lines
  // that carry them go out.
  const std::string client_encoding = encoding == bank::ConsoleEncoding::gbk ? "GBK" : "UTF8";
  if (choice.action != bank::StoreChoice::Action::dialogue) {
    // The administrator's lines are the server's messages and the file's
    // name as given: already in the console's encoding, never converted.
    return bank::administer(choice, bank::real_file_system(), bank::standard_terminal(encoding),
                            client_encoding);
  }
  bank::Console console(*terminal);
  if (choice.conninfo) {
    bank::PostgresStore::Options options;
    options.client_encoding = client_encoding;
    bank::PostgresStore store(*choice.conninfo, options);
    return bank::run_bank(console, store);
  }
  return bank::run_bank(console, bank::real_file_system(),
                        bank::encode_for_console(bank::kUserFileName, encoding),
                        bank::encode_for_console(bank::kLockWaitNotice, encoding));
}
