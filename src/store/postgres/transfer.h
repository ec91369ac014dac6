// SPDX-License-Identifier: MIT
// Moving the accounts between a user file and the table: the administrator's
// --import and --export. Each is one statement of COPY in binary, so that
// ten million records move in one pass with memory that does not grow.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_system.h"
#include "platform/status.h"
#include "store/postgres/connection.h"

namespace bank {

// Loads the user file at `path` (either form) into a table that is missing
// or empty, in one transaction: every record as it is, in file order. A
// damaged file, or a record that the table's constraints refuse, is refused
// with its line number ("FILE: line 3: ..."), and nothing is loaded; so is a
// table that holds records. *records is the number loaded.
Status import_user_file(Connection& db, FileSystem& fs, const std::string& path,
                        std::uint64_t* records);

// Writes every record of the table, in order, in the rewrite form to the user
// file at `path`, as the file store writes a new version: under the file's
// lock where it exists, a temporary file beside it created new, fsync,
// rename over it, fsync of its directory. A missing table is refused, with
// no file written. *records is the number written.
Status export_user_file(Connection& db, FileSystem& fs, const std::string& path,
                        std::uint64_t* records);

}  // namespace bank
