// SPDX-License-Identifier: MIT
// --import and --export: the accounts between a user file and the table, by
// one COPY in binary each, in one pass with memory that does not grow.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/status.h"
#include "store/postgres/connection.h"
#include "store/yonghu.h"

namespace bank {

struct ImportResult {
  std::uint64_t records = 0;
  // Records that repeat an earlier one's account number: loaded, but only
  // the first record of an account ever logs in.
  std::uint64_t repeated = 0;
  // The lines of the first of them, up to kRepeatedLinesTold, where known.
  std::vector<std::uint64_t> repeated_lines;
};
inline constexpr std::size_t kRepeatedLinesTold = 5;

// Told as each piece of the COPY goes: bytes read of `all` (0: unknown), records sent.
using ImportProgress =
    std::function<void(std::uint64_t read, std::uint64_t all, std::uint64_t records)>;

// Loads the user file into a missing or empty table, in one transaction,
// every record as it is, in order, and yonghu_commits where missing. Damage
// or a record the table refuses is told by its line ("FILE: line 3: ...");
// then, as on a table that holds records, nothing is loaded.
Status import_user_file(Connection& db, FileSystem& fs, const std::string& path,
                        ImportResult* result, const ImportProgress& progress = {});
// The same from `file`, read once in order, so that it may be standard
// input; `name` stands for it in the causes.
Status import_records(Connection& db, RandomAccessFile& file, const std::string& name,
                      std::uint64_t size, ImportResult* result,
                      const ImportProgress& progress = {});

struct ExportResult {
  std::uint64_t records = 0;
  // The export failed, and so did putting the old file back.
  bool may_stand = false;
  // Bytes reached the stream: a failure leaves part of the export written.
  bool wrote = false;
};

// The rows in order, each with its seq (which names a row no file can hold),
// until `visit` fails, whose failure it returns.
using RowVisitor = std::function<Status(std::int64_t seq, const yonghu& record)>;
using TableRows = std::function<Status(const RowVisitor& visit)>;
using ByteSink = std::function<Status(std::string_view bytes)>;

// Writes the table in the rewrite form as a change writes the file
// (FileStore::replace). A missing table, or a row that no user file can hold
// (named by its seq), is refused, the file left as it was.
Status export_user_file(Connection& db, FileSystem& fs, const std::string& path,
                        ExportResult* result);
// The same bytes to `out` as they come: a row the file cannot hold stops it.
Status export_to_stream(Connection& db, const ByteSink& out, ExportResult* result);

// The two without the database: for the tests of the file's side.
Status export_rows(const TableRows& rows, FileSystem& fs, const std::string& path,
                   ExportResult* result);
Status export_rows(const TableRows& rows, const ByteSink& out, ExportResult* result);

}  // namespace bank
