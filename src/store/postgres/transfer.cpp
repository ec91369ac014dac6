// SPDX-License-Identifier: MIT
#include "store/postgres/transfer.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "store/file/file_store.h"
#include "store/file/user_file.h"
#include "store/postgres/big_endian.h"
#include "store/postgres/schema.h"
#include "store/record_format.h"

namespace bank {
namespace {

// COPY's binary format: a signature, flags and the length of an extension
// area (both 0), then each row as a count of fields and each field as its
// length and bytes, then -1 for a count.
constexpr std::string_view kSignature("PGCOPY\n\377\r\n\0", 11);
constexpr std::size_t kHeader = 11 + 4 + 4;
constexpr std::size_t kPiece = std::size_t{256} << 10;

void put16(std::string* out, std::uint16_t v) { append_big_endian(out, v, 2); }
void put32(std::string* out, std::uint32_t v) { append_big_endian(out, v, 4); }
void put_field(std::string* out, std::string_view bytes) {
  put32(out, static_cast<std::uint32_t>(bytes.size()));
  out->append(bytes);
}
std::uint32_t get32(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(read_big_endian(s.substr(at, 4)));
}

bool is_true(const Reply& reply) {
  return reply.rows() > 0 && !reply.field(0, 0).empty() && reply.field(0, 0)[0] != 0;
}

Status failure(const Reply& reply) { return reply.cause(); }

constexpr const char* kExists = "SELECT to_regclass('yonghu') IS NOT NULL";

// The rows of a COPY TO STDOUT in binary, whatever pieces they come in.
class CopyReader {
 public:
  // Adds a piece; then next() gives the rows that it completes.
  void add(std::string_view piece) {
    buffer_.erase(0, used_);
    used_ = 0;
    buffer_.append(piece);
  }
  // The next whole row; false where more is needed, at the end (ended()),
  // or where the data is not as expected (bad()).
  bool next(std::int64_t* seq, yonghu* out) {
    std::string_view b(buffer_);
    if (!header_) {
      if (b.size() < kHeader) return false;
      if (b.substr(0, kSignature.size()) != kSignature) return fail();
      used_ = kHeader + get32(b, 15);
      header_ = true;
    }
    std::size_t at = used_;
    if (b.size() < at + 2) return false;
    const int fields = static_cast<std::int16_t>(static_cast<unsigned char>(b[at]) << 8 |
                                                 static_cast<unsigned char>(b[at + 1]));
    if (fields == -1) {
      ended_ = true;
      return false;
    }
    // seq, then the record's fields.
    constexpr int kColumns = 1 + kFieldCount;
    if (fields != kColumns) return fail();
    at += 2;
    std::string_view values[kColumns];
    for (std::string_view& value : values) {
      if (b.size() < at + 4) return false;
      std::uint32_t length = get32(b, at);
      at += 4;
      if (length == 0xFFFFFFFF) return fail();  // no column of the table is null
      if (b.size() < at + length) return false;
      value = b.substr(at, length);
      at += length;
    }
    if (values[0].size() != 8 || values[5].size() != 4) return fail();
    *seq = static_cast<std::int64_t>(read_big_endian(values[0]));
    *out = yonghu{std::string(values[1]), std::string(values[2]), std::string(values[3]),
                  std::string(values[4]), static_cast<std::int32_t>(get32(values[5], 0))};
    used_ = at;
    return true;
  }
  bool ended() const { return ended_; }
  bool bad() const { return bad_; }

 private:
  bool fail() {
    bad_ = true;
    return false;
  }
  std::string buffer_;
  std::size_t used_ = 0;
  bool header_ = false;
  bool ended_ = false;
  bool bad_ = false;
};

// The line of any byte from the last one asked about on, as a walk reads
// the file: line numbers without a second reading, which standard input
// would not allow.
class LineCounter final : public RandomAccessFile {
 public:
  explicit LineCounter(RandomAccessFile& file) : file_(file) {}

  Status read(std::uint64_t offset, char* buffer, std::size_t size, std::size_t* got) override {
    // A walk reads on from where it stopped; anything else is no walk's.
    if (offset != end()) return Status::io_error("a file read out of order");
    Status s = file_.read(offset, buffer, size, got);
    if (!s.is_ok()) return s;
    kept_.append(buffer, *got);
    // A walk holds no more than its window: nothing before that is asked about.
    if (kept_.size() > 2 * kWindow) line_at(end() - kWindow);
    return s;
  }

  // The bytes read so far.
  std::uint64_t end() const { return kept_from_ + kept_.size(); }

  // The line, counting from 1, that holds the byte at `offset`. REQUIRES:
  // `offset` is no less than at the last call, nor past end().
  std::uint64_t line_at(std::uint64_t offset) {
    const char* from = kept_.data() + (counted_to_ - kept_from_);
    line_ += static_cast<std::uint64_t>(std::count(from, from + (offset - counted_to_), '\n'));
    counted_to_ = offset;
    if (counted_to_ - kept_from_ >= kWindow) {
      kept_.erase(0, counted_to_ - kept_from_);
      kept_from_ = counted_to_;
    }
    return line_;
  }

 private:
  static constexpr std::size_t kWindow = WalkLimits().window;
  RandomAccessFile& file_;
  std::string kept_;  // the bytes from kept_from_ to end()
  std::uint64_t kept_from_ = 0;
  std::uint64_t counted_to_ = 0;
  std::uint64_t line_ = 1;  // of the byte at counted_to_
};

// The line of each record by its place (1 for the first), kept as the places
// where lines stop following records one to one: one or two for a file of
// the program's, one more for each blank line between records.
class RecordLines {
 public:
  void add(std::uint64_t record, std::uint64_t line) {
    const std::uint64_t shift = line - record;  // lines before the record, less records
    if (!steps_.empty() && steps_.back().second == shift) return;
    if (steps_.size() == kMostSteps) {
      known_below_ = std::min(known_below_, record);
      return;
    }
    steps_.push_back({record, shift});
  }
  std::optional<std::uint64_t> line_of(std::uint64_t record) const {
    if (record >= known_below_) return std::nullopt;
    auto after =
        std::upper_bound(steps_.begin(), steps_.end(), record,
                         [](std::uint64_t r, const std::pair<std::uint64_t, std::uint64_t>& s) {
                           return r < s.first;
                         });
    if (after == steps_.begin()) return std::nullopt;
    return record + std::prev(after)->second;
  }

 private:
  // 1 MiB: a file needs more only where its lines follow no order at all.
  static constexpr std::size_t kMostSteps = std::size_t{1} << 16;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> steps_;  // first record, shift
  std::uint64_t known_below_ = UINT64_MAX;
};

// How many records repeat an earlier one's account number, and the places
// in the file of the first of them (docs/INTERNALS.md, "Import and export").
constexpr const char* kRepeated =
    "WITH later AS MATERIALIZED (SELECT seq FROM (SELECT seq, zhanghu = lag(zhanghu) OVER "
    "(ORDER BY zhanghu, seq) AS repeats FROM yonghu) AS t WHERE repeats), "
    "span AS (SELECT min(seq) AS first, max(seq) - min(seq) + 1 = $1 AS dense FROM yonghu) "
    "SELECT f.n, CASE WHEN span.dense THEN f.seq - span.first + 1 "
    "ELSE (SELECT count(*) FROM yonghu AS e WHERE e.seq <= f.seq) END "
    "FROM (SELECT count(*) OVER () AS n, seq FROM later ORDER BY seq LIMIT $2) AS f, span "
    "ORDER BY f.seq";

// Why no user file can hold `record`, or nothing: a field that is no token,
// or that the table's rules refuse, or a record past the walks' limit.
std::string unwritable(const yonghu& record) {
  std::string why = schema::refusal(record);
  if (why.empty() && !check_record(record).is_ok()) why = check_record(record).message();
  return why;
}

// The rows in the rewrite form, in pieces, to `out`.
Status write_rows(const TableRows& rows, const ByteSink& out, std::uint64_t* records) {
  std::string lines;
  Status s = rows([&](std::int64_t seq, const yonghu& r) {
    std::string why = unwritable(r);
    if (!why.empty()) {
      return Status::io_error("database: the row with seq " + std::to_string(seq) +
                              " cannot go into a user file: " + why);
    }
    lines += format_rewrite(r);
    ++*records;
    if (lines.size() < kPiece) return Status::ok();
    Status written = out(lines);
    lines.clear();
    return written;
  });
  if (s.is_ok() && !lines.empty()) s = out(lines);
  return s;
}

// The rows of the table, by COPY.
TableRows rows_of(Connection& db) {
  return [&db](const RowVisitor& visit) {
    const Deadline none;
    Reply reply = db.run(
        "COPY (SELECT seq::bigint, zhanghu, mima, xingming, shenfenzheng, yue FROM yonghu "
        "ORDER BY seq) TO STDOUT (FORMAT binary)",
        none);
    if (!reply.ok()) return failure(reply);
    CopyReader rows;
    std::string piece;
    std::int64_t seq = 0;
    yonghu r;
    // Stopping early drains the rest, so that the connection stays usable.
    auto stop = [&](Status why) {
      while (db.get_copy(&piece, &reply)) {
      }
      return why;
    };
    while (db.get_copy(&piece, &reply)) {
      rows.add(piece);
      while (rows.next(&seq, &r)) {
        Status s = visit(seq, r);
        if (!s.is_ok()) return stop(s);
      }
      if (rows.bad()) return stop(Status::io_error("database: COPY gave rows of another shape"));
    }
    if (!reply.ok()) return failure(reply);
    if (!rows.ended()) return Status::io_error("database: COPY ended before its last row");
    return Status::ok();
  };
}

// Whether the table is there to be exported.
Status check_exportable(Connection& db) {
  Status s = db.open();
  if (!s.is_ok()) return s;
  Reply reply = db.run(kExists, Deadline());
  if (!reply.ok()) return failure(reply);
  if (!is_true(reply)) return Status::io_error("database: there is no table yonghu");
  return Status::ok();
}

}  // namespace

Status import_user_file(Connection& db, FileSystem& fs, const std::string& path,
                        ImportResult* result, const ImportProgress& progress) {
  *result = ImportResult();
  std::unique_ptr<ReadableFile> file;
  Status s = fs.open_for_reading(path, &file);
  if (!s.is_ok()) return s;
  // The size only tells how far the import has come.
  FileIdentity identity;
  const std::uint64_t size = progress && file->identify(&identity).is_ok() ? identity.size : 0;
  s = import_records(db, *file, path, size, result, progress);
  file->close();
  return s;
}

Status import_records(Connection& db, RandomAccessFile& source, const std::string& name,
                      std::uint64_t size, ImportResult* result, const ImportProgress& progress) {
  *result = ImportResult();
  Status s = db.open();
  if (!s.is_ok()) return s;
  const Deadline none;
  Reply reply = db.run("BEGIN ISOLATION LEVEL SERIALIZABLE", none);
  if (!reply.ok()) return failure(reply);
  // Whatever fails from here on, the transaction leaves nothing behind.
  auto abandon = [&](Status why) {
    db.run("ROLLBACK", none);
    *result = ImportResult();
    return why;
  };
  reply = db.run(kExists, none);
  if (!reply.ok()) return abandon(failure(reply));
  const bool created = !is_true(reply);
  if (created) {
    for (const std::string* sql : {&schema::create_domains(), &schema::create_table()}) {
      reply = db.run(sql->c_str(), none);
      if (!reply.ok()) return abandon(failure(reply));
    }
  } else {
    reply = db.run("SELECT 1 FROM yonghu LIMIT 1", none);
    if (!reply.ok()) return abandon(failure(reply));
    if (reply.rows() > 0) {
      return abandon(Status::io_error("database: table yonghu holds records already"));
    }
  }
  reply = db.run(
      "COPY yonghu (zhanghu, mima, xingming, shenfenzheng, yue) FROM STDIN (FORMAT binary)", none);
  if (!reply.ok()) return abandon(failure(reply));

  LineCounter file(source);
  RecordLines lines;
  std::string data(kSignature);
  put32(&data, 0);
  put32(&data, 0);
  std::uint64_t records = 0;
  std::optional<std::uint64_t> bad_line;
  std::string bad_why;
  std::optional<Damage> damage;
  s = for_each_record(
      file,
      [&](const yonghu& r, std::uint64_t start) {
        const std::uint64_t line = file.line_at(start);
        std::string why = schema::refusal(r);
        if (!why.empty()) {
          bad_line = line;
          bad_why = why;
          return Status::io_error(why);
        }
        lines.add(++records, line);
        put16(&data, 5);
        put_field(&data, r.zhanghu);
        put_field(&data, r.mima);
        put_field(&data, r.xingming);
        put_field(&data, r.shenfenzheng);
        put32(&data, 4);
        put32(&data, static_cast<std::uint32_t>(r.yue));
        if (data.size() < kPiece) return Status::ok();
        Status sent = db.put_copy(data);
        data.clear();
        if (progress) progress(file.end(), size, records);
        return sent;
      },
      &damage);
  // By its line, as the file store tells of damage.
  if (s.is_ok() && damage) {
    bad_line = file.line_at(damage->offset);
    bad_why = describe(damage->what);
  }
  if (bad_line) s = Status::io_error(name + ": line " + std::to_string(*bad_line) + ": " + bad_why);
  if (!s.is_ok()) {
    db.end_copy("the user file cannot be loaded");
    return abandon(s);
  }
  put16(&data, 0xFFFF);
  s = db.put_copy(data);
  if (!s.is_ok()) return abandon(s);
  if (progress) progress(file.end(), size, records);
  reply = db.end_copy();
  if (!reply.ok()) return abandon(failure(reply));
  // The index once the rows are in: one sort, not a descent for each row.
  if (created) {
    reply = db.run(schema::create_index(), none);
    if (!reply.ok()) return abandon(failure(reply));
  }
  // yonghu_commits too, where an older table has none yet.
  for (const char* sql : {schema::create_commits(), schema::create_commits_index()}) {
    reply = db.run(sql, none);
    if (!reply.ok()) return abandon(failure(reply));
  }
  // Compiling the query would cost a quarter of the time it takes.
  reply = db.run("SET LOCAL jit = off", none);
  if (!reply.ok()) return abandon(failure(reply));
  reply = db.run(kRepeated,
                 {Param::int64(static_cast<std::int64_t>(records)),
                  Param::int64(static_cast<std::int64_t>(kRepeatedLinesTold))},
                 none);
  if (!reply.ok()) return abandon(failure(reply));
  ImportResult found;
  found.records = records;
  for (int row = 0; row < reply.rows(); ++row) {
    found.repeated = static_cast<std::uint64_t>(reply.int64(row, 0));
    const std::optional<std::uint64_t> line =
        lines.line_of(static_cast<std::uint64_t>(reply.int64(row, 1)));
    if (line) found.repeated_lines.push_back(*line);
  }
  reply = db.run("COMMIT", none);
  if (!reply.ok() || reply.command() != "COMMIT") {
    return reply.ok() ? Status::io_error("database: the transaction was rolled back")
                      : failure(reply);
  }
  *result = std::move(found);
  return Status::ok();
}

Status export_rows(const TableRows& rows, FileSystem& fs, const std::string& path,
                   ExportResult* result) {
  *result = ExportResult();
  std::uint64_t records = 0;
  FileStore store(fs, path);
  Outcome outcome = store.replace([&](RewriteSink& out) {
    return write_rows(
        rows, [&](std::string_view bytes) { return out.write(bytes); }, &records);
  });
  if (outcome.kind == Outcome::Kind::written) {
    result->records = records;
    return Status::ok();
  }
  result->may_stand = outcome.kind == Outcome::Kind::may_stand;
  return outcome.cause;
}

Status export_rows(const TableRows& rows, const ByteSink& out, ExportResult* result) {
  *result = ExportResult();
  std::uint64_t records = 0;
  Status s = write_rows(
      rows,
      [&](std::string_view bytes) {
        result->wrote = true;
        return out(bytes);
      },
      &records);
  if (s.is_ok()) result->records = records;
  return s;
}

Status export_user_file(Connection& db, FileSystem& fs, const std::string& path,
                        ExportResult* result) {
  *result = ExportResult();
  Status s = check_exportable(db);
  if (!s.is_ok()) return s;
  return export_rows(rows_of(db), fs, path, result);
}

Status export_to_stream(Connection& db, const ByteSink& out, ExportResult* result) {
  *result = ExportResult();
  Status s = check_exportable(db);
  if (!s.is_ok()) return s;
  return export_rows(rows_of(db), out, result);
}

}  // namespace bank
