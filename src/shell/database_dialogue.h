// SPDX-License-Identifier: MIT
// The dialogue on the database: the PostgreSQL store wired to the console,
// which says when a screen waits for the server to let it in again (a
// restart, a failover). The menus themselves know only the abstract store.
#pragma once

#include <string>
#include <string_view>

#include "platform/console.h"

namespace bank {

// What a copy of the program says on standard error when a screen has waited
// a second to connect to the database again.
inline constexpr std::string_view kDatabaseWaitNotice = "正在连接数据库……";

// Runs the whole dialogue (run_bank of shell/menus.h) with the accounts in
// the table of the database that `conninfo` names.
int run_bank(Console& console, const std::string& conninfo);

}  // namespace bank
