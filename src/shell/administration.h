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

// Creates the table, empty, in the database `conninfo` names ("bank: database:
// table yonghu created"). Exit status 1 where it cannot, or one exists (kept).
int initialize(const std::string& conninfo, Terminal& terminal);

}  // namespace bank
