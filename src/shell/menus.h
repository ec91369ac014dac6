// The two menus and the program's whole dialogue.
#pragma once

#include "platform/console.h"
#include "platform/file_system.h"
#include "store/session.h"

namespace bank {

// The main menu; returns when the user chooses 0.
void mainscreen(Session& session);
// The function menu of a logged-in user; returns when the user chooses 0.
void gerendlscreen(Session& session);

// Runs the whole dialogue on `console`, with the user file at `user_file_path`
// in `fs`. Returns the program's exit status, which is always 0: after the main
// menu is left, at the end of input, and after a user file error.
int run_bank(Console& console, FileSystem& fs, const std::string& user_file_path);

}  // namespace bank
