// SPDX-License-Identifier: MIT
// The administrator's commands: --import and --export, which move the
// accounts between a user file and the database and say what they did in
// one line on standard error. They are no part of the dialogue.
#pragma once

#include <string>

#include "platform/file_system.h"
#include "platform/terminal.h"
#include "shell/command_line.h"

namespace bank {

// Carries out `choice` (an import or an export). Its line, the server's
// message among them, is UTF-8, as every text inside the program; `terminal`
// gives it in the console's encoding. Returns the exit status: 0 when done, 1
// when not.
int administer(const StoreChoice& choice, FileSystem& fs, Terminal& terminal);

}  // namespace bank
