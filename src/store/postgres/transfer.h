// SPDX-License-Identifier: MIT
// Moving the accounts between a user file and the table: the administrator's
// --import and --export. Each is one statement of COPY in binary, so that
// ten million records move in one pass with memory that does not grow.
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

// What an import loaded, and what it found.
struct ImportResult {
  std::uint64_t records = 0;
  // Records whose account number an earlier record of the file has: they
  // are loaded as they are, but only the first record of an account ever
  // logs in.
  std::uint64_t repeated = 0;
  // The lines of the first of them, up to kRepeatedLinesTold, in file order;
  // a line that the import did not keep (it keeps 65,536 places where the
  // lines stop following the records one to one) is left out.
  std::vector<std::uint64_t> repeated_lines;
};
inline constexpr std::size_t kRepeatedLinesTold = 5;

// How far an import has come: `read` bytes of the file read, of `all` (0
// where that is not known), and `records` sent. Told each time a piece of
// the COPY goes to the server.
using ImportProgress =
    std::function<void(std::uint64_t read, std::uint64_t all, std::uint64_t records)>;

// Loads the user file at `path` (either form) into a table that is missing
// or empty, in one transaction: every record as it is, in file order. A
// damaged file, or a record that the table's constraints refuse, is refused
// with its line number ("FILE: line 3: ..."), and nothing is loaded; so is a
// table that holds records. The table of the changes' tokens, yonghu_commits,
// is made beside it where it is missing.
Status import_user_file(Connection& db, FileSystem& fs, const std::string& path,
                        ImportResult* result, const ImportProgress& progress = {});
// The same from `file`, of `size` bytes (0 where that is not known), which is
// read once from its start in order, so that it may be standard input;
// `name` stands for it in the causes.
Status import_records(Connection& db, RandomAccessFile& file, const std::string& name,
                      std::uint64_t size, ImportResult* result,
                      const ImportProgress& progress = {});

// What an export wrote.
struct ExportResult {
  std::uint64_t records = 0;
  // The export failed, and so did putting the old file back: the file may
  // hold the export nonetheless.
  bool may_stand = false;
  // Bytes were handed to the stream (export_to_stream): a failure there
  // leaves part of the export written.
  bool wrote = false;
};

// The rows of a table as an export reads them: each with its seq, by which a
// row that no user file can hold is named, handed to `visit` in order until
// `visit` fails, whose failure it returns.
using RowVisitor = std::function<Status(std::int64_t seq, const yonghu& record)>;
using TableRows = std::function<Status(const RowVisitor& visit)>;
// Where a stream export writes: standard output.
using ByteSink = std::function<Status(std::string_view bytes)>;

// Writes every record of the table, in order, in the rewrite form to the user
// file at `path`, through the file store's own writing of a new version
// (FileStore::replace): under the file's lock, created where it is missing,
// fsync, rename, fsync of the directory, and the undo where that fails. A
// missing table is refused, with no file written, and so is a table with a
// row that the file cannot hold (a field empty, with whitespace, longer than
// 49 bytes and no yescrypt hash, or a record past the walks' limit), named by
// its seq, the file left as it was.
Status export_user_file(Connection& db, FileSystem& fs, const std::string& path,
                        ExportResult* result);
// The same bytes to `out` as they come, with no lock and no file: a row that
// the file cannot hold stops it there.
Status export_to_stream(Connection& db, const ByteSink& out, ExportResult* result);

// The two without the database, the rows from `rows`: what the tests of the
// file's side run on the file system's models.
Status export_rows(const TableRows& rows, FileSystem& fs, const std::string& path,
                   ExportResult* result);
Status export_rows(const TableRows& rows, const ByteSink& out, ExportResult* result);

}  // namespace bank
