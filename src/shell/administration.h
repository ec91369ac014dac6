// SPDX-License-Identifier: MIT
// The administrator's commands: --init, which makes the database's table,
// and --import and --export, which move the accounts between a user file and
// the database. Each says what it did in one line on standard error. They
// are no part of the dialogue.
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

// Creates the tables of the database that `conninfo` names, empty, and says
// so ("bank: database: tables yonghu and yonghu_commits created"), with the
// rights that the tellers are to be granted on them. A table yonghu that is
// there already is left as it is, and gets only the yonghu_commits it lacks.
// Returns the exit status: 0 when something was made; 1 when nothing could
// be, or both are there already.
int initialize(const std::string& conninfo, Terminal& terminal);

}  // namespace bank
