// The entry point: wires the real console and file system to the dialogue.
#include <csignal>
#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/console_encoding.h"
#include "platform/file_system.h"
#include "platform/terminal.h"
#include "shell/command_line.h"
#include "shell/menus.h"
#include "store/file_store.h"

int main(int argc, char** argv) {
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
  // The texts of --help and --version come in the console's encoding, as the
  // dialogue's do.
  if (std::optional<std::string> text = bank::command_line_text(argc, argv)) {
    return bank::write_command_line_text(bank::encode_for_console(*text, encoding));
  }
  bank::Console console(*terminal, keyboard);
  return bank::run_bank(console, bank::real_file_system(),
                        bank::encode_for_console(bank::kUserFileName, encoding),
                        bank::encode_for_console(bank::kLockWaitNotice, encoding));
}
