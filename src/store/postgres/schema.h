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
// record of an account. The table is unqualified in every statement, so it is
// the one that the connection's search_path finds; a registration, an import
// or --init creates it in the connection's schema (the first of search_path).
#pragma once

#include <string>

#include "platform/status.h"
#include "store/postgres/connection.h"
#include "store/yonghu.h"

namespace bank::schema {

// CREATE TABLE yonghu (...), with its constraints.
const std::string& create_table();
// CREATE INDEX ... ON yonghu (zhanghu, seq).
const char* create_index();

// Creates the table and its index, empty, in one transaction, as the
// administrator's --init does. Where the connection's search path finds a
// table yonghu already, or another session makes one meanwhile, nothing is
// done and *existed says so. Fails with the cause (the server's, as
// "database: permission denied for schema bank"), nothing made.
Status create(Connection& db, bool* existed);

// Why the table's constraints would refuse `record`, or nothing.
std::string refusal(const yonghu& record);

}  // namespace bank::schema
