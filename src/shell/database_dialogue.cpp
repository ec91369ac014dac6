// SPDX-License-Identifier: MIT
#include "shell/database_dialogue.h"

#include "shell/menus.h"
#include "store/postgres/postgres_store.h"

namespace bank {

int run_bank(Console& console, const std::string& conninfo) {
  PostgresStore::Options options;
  options.on_wait = [&console] { console.print_error_line(kDatabaseWaitNotice); };
  PostgresStore store(conninfo, options);
  return run_bank(console, store);
}

}  // namespace bank
