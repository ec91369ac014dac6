// SPDX-License-Identifier: MIT
// The two menus and the program's whole dialogue.
#pragma once

#include <string>
#include <string_view>

#include "dialogue/session.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "store/account_store.h"

namespace bank {

// The main menu; returns when the user chooses 0.
void mainscreen(Session& session);
// The function menu of a logged-in user; returns when the user chooses 0.
void gerendlscreen(Session& session);

// What a copy of the program says on standard error when another copy has
// kept the user file locked for a second.
inline constexpr std::string_view kLockWaitNotice = "正在等待其他程序释放用户文件……";

// Runs the whole dialogue on `console`, with the accounts in `store`. Returns
// the program's exit status, which is always 0: after the main menu is left,
// at the end of input, and after a store's error.
int run_bank(Console& console, AccountStore& store);

// The same with the accounts in the user file at `user_file_path` in `fs`.
int run_bank(Console& console, FileSystem& fs, const std::string& user_file_path);

}  // namespace bank
