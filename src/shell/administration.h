// SPDX-License-Identifier: MIT
// The administrator's commands on the database: --init makes its table, --import
// and --export move the accounts from and to a user file. Each says what it did
// in one line on standard error.
#pragma once

#include <string>

#include "platform/file_system.h"
#include "platform/terminal.h"
#include "shell/command_line.h"

namespace bank {

// Carries out `choice` (an import or an export), its line written through
// `terminal`. Returns the exit status: 0 when done, 1 when not.
int administer(const StoreChoice& choice, FileSystem& fs, Terminal& terminal);

// Creates the tables of the database that `conninfo` names, empty, and says
// so ("bank: database: tables yonghu and yonghu_commits created"), with the
// rights that the tellers are to be granted on them. A table yonghu that is
// there already is left as it is, and gets only the yonghu_commits it lacks.
// Returns the exit status: 0 when something was made; 1 when nothing could
// be, or both are there already.
int initialize(const std::string& conninfo, Terminal& terminal);

}  // namespace bank
