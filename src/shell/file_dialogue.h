// SPDX-License-Identifier: MIT
// The dialogue on the user file: the file store wired to the console, which
// says when a change waits for the lock and how far a long one has come.
#pragma once

#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/file_system.h"

namespace bank {

// Said on standard error when another program has held the lock for a second.
inline constexpr std::string_view kLockWaitNotice = "正在等待其他程序释放用户文件……";

// Runs the whole dialogue (run_bank of shell/menus.h) with the accounts in the
// user file at `user_file_path` in `fs`.
int run_bank(Console& console, FileSystem& fs, const std::string& user_file_path);

}  // namespace bank
