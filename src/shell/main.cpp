// The entry point: wires the real console and file system to the dialogue.
#include <csignal>
#include <string>

#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/terminal.h"
#include "shell/menus.h"
#include "store/user_store.h"

int main() {
  // A reader that goes away must not end the program with a signal: its exit
  // status is 0 whatever happens to its output.
  std::signal(SIGPIPE, SIG_IGN);
  bank::Console console(bank::standard_terminal());
  return bank::run_bank(console, bank::real_file_system(), std::string(bank::kUserFileName));
}
