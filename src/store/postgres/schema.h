// SPDX-License-Identifier: MIT
// The table `yonghu`, which plays the user file in a database: its definition,
// and the rules its constraints check, for the import to tell before the
// server does.
//
//   seq           bigint, generated always as identity, the primary key: the
//                 records' order, as the file's order is
//   zhanghu, mima, xingming, shenfenzheng
//                 bytea: the bytes as typed in the console's encoding,
//                 compared byte for byte, as the file keeps them; each 1 to
//                 49 bytes with no whitespace byte, but for a password's
//                 yescrypt hash, 73 bytes beginning "$y$"
//   yue           integer: the balance
//
// with an index on (zhanghu, seq), by which every lookup finds the first
// record of an account. The rules of the four fields are domains over bytea
// (yonghu_word, and yonghu_mima for the password), not CHECK constraints of
// the table: the server checks a domain only where a value of it is written,
// so a deposit, which sets yue alone, checks nothing of the four (a table's
// CHECK constraints are all evaluated again on every UPDATE, whatever it
// sets: two thirds of such an UPDATE's time). A table made with the
// constraints of before serves all the same:
// its columns are bytea either way, as the server describes them.
//
// Beside it, yonghu_commits (token uuid, the primary key; at timestamptz):
// one row for each change made, written in the change's own transaction, by
// which a change whose COMMIT was never answered is found made or not
// (store/postgres/postgres_store.h); pruned an hour on, indexed by `at` for
// that. It holds no account, and the export leaves it out.
//
// The tables are unqualified in every statement, so they are the ones that
// the connection's search_path finds; a registration, an import or --init
// creates them in the connection's schema (the first of search_path).
#pragma once

#include <string>

#include "platform/status.h"
#include "store/postgres/connection.h"
#include "store/yonghu.h"

namespace bank::schema {

// The domains of the fields, each where the search path finds none of its
// name (a DO block: a table dropped leaves its domains behind).
const std::string& create_domains();
// CREATE TABLE yonghu (...), of those domains. REQUIRES: create_domains()
// ran before it, in the same transaction.
const std::string& create_table();
// CREATE INDEX ... ON yonghu (zhanghu, seq).
const char* create_index();
// CREATE TABLE IF NOT EXISTS yonghu_commits (...), and its index on `at`.
const char* create_commits();
const char* create_commits_index();

// What --init made.
struct Created {
  bool table = false;    // yonghu, with its index
  bool commits = false;  // yonghu_commits, beside a yonghu made before it or with it
};
// Creates the tables and their indexes, empty, in one transaction, as the
// administrator's --init does. Where the connection's search path finds a
// table yonghu already, or another session makes one meanwhile, it is left
// as it is, and only yonghu_commits is made where it is missing (a table of
// an older version of the program). Fails with the cause (the server's, as
// "database: permission denied for schema bank"), nothing made.
Status create(Connection& db, Created* created);

// Why the table's constraints would refuse `record`, or nothing.
std::string refusal(const yonghu& record);

}  // namespace bank::schema
