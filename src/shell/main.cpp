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
#include "store/user_store.h"

int main(int argc, char** argv) {
  // A reader that goes away must not end the program with a signal: its exit
  // status is 0 whatever happens to its output.
  std::signal(SIGPIPE, SIG_IGN);
  bank::ConsoleEncoding encoding = bank::console_encoding_of_environment();
  bank::Terminal* terminal = &bank::standard_terminal();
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
  bank::Console console(*terminal);
  return bank::run_bank(console, bank::real_file_system(),
                        bank::encode_for_console(bank::kUserFileName, encoding));
}
