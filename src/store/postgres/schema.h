// SPDX-License-Identifier: MIT
// The tables that play the user file in a database, `yonghu` and the
// changes' tokens `yonghu_commits`, and their rules, for the import to tell
// before the server does (docs/INTERNALS.md, "The tables").
#pragma once

#include <string>

#include "platform/status.h"
#include "store/postgres/connection.h"
#include "store/yonghu.h"

namespace bank::schema {

// Each domain where the search path finds none of its name: a dropped table
// leaves its domains behind.
const std::string& create_domains();
// REQUIRES: create_domains() ran before it, in the same transaction.
const std::string& create_table();
const char* create_index();
const char* create_commits();
const char* create_commits_index();

struct Created {
  bool table = false;    // yonghu, with its index
  bool commits = false;  // yonghu_commits
};
// --init: the tables, empty, in one transaction. A yonghu there already (or
// made meanwhile) is left as it is, and only a missing yonghu_commits added.
// Fails with the server's cause, nothing made.
Status create(Connection& db, Created* created);

// Why the table's constraints would refuse `record`, or nothing.
std::string refusal(const yonghu& record);

}  // namespace bank::schema
