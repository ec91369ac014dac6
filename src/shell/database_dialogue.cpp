// SPDX-License-Identifier: MIT
#include "shell/database_dialogue.h"

#include "shell/menus.h"
#include "store/postgres/postgres_store.h"

namespace bank {

// Gives a PostgreSQL store callbacks that print to the console's error output, then returns what
// the overload taking a store returns.
int run_bank(Console& console, const std::string& conninfo) {
  PostgresStore::Options options;
  // Both callbacks hold the caller's console by reference, so it must outlive the store.
  options.on_wait = [&console] { console.print_error_line(kDatabaseWaitNotice); };
  options.tell = [&console](const std::string& line) {
    console.print_error_line(prefix_lines("bank: ", line));
  };
  PostgresStore store(conninfo, options);
  return run_bank(console, store);
}

}  // namespace bank
