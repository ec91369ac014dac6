// SPDX-License-Identifier: MIT
#include "store/postgres/transfer.h"

#include <optional>
#include <string_view>

#include "platform/path.h"
#include "store/file/user_file.h"
#include "store/postgres/big_endian.h"
#include "store/postgres/schema.h"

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
  // The next whole row into *out: true; false when more is needed, or at
  // the end (ended()), or where the data is not as expected (bad()).
  bool next(yonghu* out) {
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
    if (fields != 5) return fail();
    at += 2;
    std::string_view values[5];
    for (std::string_view& value : values) {
      if (b.size() < at + 4) return false;
      std::uint32_t length = get32(b, at);
      at += 4;
      if (length == 0xFFFFFFFF) return fail();  // no column of the table is null
      if (b.size() < at + length) return false;
      value = b.substr(at, length);
      at += length;
    }
    if (values[4].size() != 4) return fail();
    *out = yonghu{std::string(values[0]), std::string(values[1]), std::string(values[2]),
                  std::string(values[3]), static_cast<std::int32_t>(get32(values[4], 0))};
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

}  // namespace

Status import_user_file(Connection& db, FileSystem& fs, const std::string& path,
                        std::uint64_t* records) {
  *records = 0;
  std::unique_ptr<ReadableFile> file;
  Status s = fs.open_for_reading(path, &file);
  if (!s.is_ok()) return s;
  s = db.open();
  if (!s.is_ok()) return s;
  const Deadline none;
  Reply reply = db.run("BEGIN ISOLATION LEVEL SERIALIZABLE", none);
  if (!reply.ok()) return failure(reply);
  // Whatever fails from here on, the transaction leaves nothing behind.
  auto abandon = [&](Status why) {
    db.run("ROLLBACK", none);
    return why;
  };
  reply = db.run(kExists, none);
  if (!reply.ok()) return abandon(failure(reply));
  const bool created = !is_true(reply);
  if (created) {
    reply = db.run(schema::create_table().c_str(), none);
    if (!reply.ok()) return abandon(failure(reply));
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

  std::string data(kSignature);
  put32(&data, 0);
  put32(&data, 0);
  std::optional<std::uint64_t> refused_at;
  std::string refused_why;
  std::optional<Damage> damage;
  s = for_each_record(
      *file,
      [&](const yonghu& r, std::uint64_t start) {
        std::string why = schema::refusal(r);
        if (!why.empty()) {
          refused_at = start;
          refused_why = why;
          return Status::io_error(why);
        }
        put16(&data, 5);
        put_field(&data, r.zhanghu);
        put_field(&data, r.mima);
        put_field(&data, r.xingming);
        put_field(&data, r.shenfenzheng);
        put32(&data, 4);
        put32(&data, static_cast<std::uint32_t>(r.yue));
        ++*records;
        if (data.size() < kPiece) return Status::ok();
        Status sent = db.put_copy(data);
        data.clear();
        return sent;
      },
      &damage);
  // Where the file stopped being loadable, by its line, as the file store
  // tells of damage.
  std::optional<std::uint64_t> bad_at = refused_at;
  std::string bad_why = refused_why;
  if (s.is_ok() && damage) {
    bad_at = damage->offset;
    bad_why = describe(damage->what);
  }
  if (bad_at) {
    std::uint64_t line = 0;
    Status counted = line_number_at(*file, *bad_at, &line);
    s = counted.is_ok() ? Status::io_error(path + ": line " + std::to_string(line) + ": " + bad_why)
                        : counted;
  }
  file->close();
  if (!s.is_ok()) {
    *records = 0;
    db.end_copy("the user file cannot be loaded");
    return abandon(s);
  }
  put16(&data, 0xFFFF);
  s = db.put_copy(data);
  if (!s.is_ok()) return abandon(s);
  reply = db.end_copy();
  if (!reply.ok()) return abandon(failure(reply));
  // A table made here gets its index once its rows are in: one sort, where
  // keeping it as each row came would cost a descent of the tree for each.
  if (created) {
    reply = db.run(schema::create_index(), none);
    if (!reply.ok()) return abandon(failure(reply));
  }
  reply = db.run("COMMIT", none);
  if (!reply.ok() || reply.command() != "COMMIT") {
    *records = 0;
    return reply.ok() ? Status::io_error("database: the transaction was rolled back")
                      : failure(reply);
  }
  return Status::ok();
}

Status export_user_file(Connection& db, FileSystem& fs, const std::string& path,
                        std::uint64_t* records) {
  *records = 0;
  Status s = db.open();
  if (!s.is_ok()) return s;
  const Deadline none;
  Reply reply = db.run(kExists, none);
  if (!reply.ok()) return failure(reply);
  if (!is_true(reply)) return Status::io_error("database: there is no table yonghu");

  // A user file that consoles use is replaced under its lock, as the file
  // store replaces it, so that no change of theirs is lost in between.
  std::unique_ptr<LockedFile> locked;
  s = fs.lock(path, FileSystem::Create::no, {}, &locked);
  if (!s.is_ok() && !s.is_not_found()) return s;
  const std::string target = locked ? locked->path() : path;
  const std::string temp = target + ".tmp";
  // Only the lock's holder writes the temporary file, so one found there
  // was left by a program that was killed.
  if (locked) fs.remove(temp);
  std::unique_ptr<WritableFile> out;
  s = fs.create_temporary(temp, &out);
  if (!s.is_ok()) return s;
  auto abandon = [&](Status why) {
    out->close();
    fs.remove(temp);
    *records = 0;
    return why;
  };
  reply = db.run(
      "COPY (SELECT zhanghu, mima, xingming, shenfenzheng, yue FROM yonghu ORDER BY seq) "
      "TO STDOUT (FORMAT binary)",
      none);
  if (!reply.ok()) return abandon(failure(reply));
  CopyReader rows;
  std::string lines;
  std::string piece;
  yonghu r;
  while (db.get_copy(&piece, &reply)) {
    rows.add(piece);
    while (rows.next(&r)) {
      lines += format_rewrite(r);
      ++*records;
    }
    if (rows.bad()) {
      // Drain the rest, so that the connection stays usable.
      while (db.get_copy(&piece, &reply)) {
      }
      return abandon(Status::io_error("database: COPY gave rows of another shape"));
    }
    if (lines.size() >= kPiece) {
      s = out->append(lines);
      lines.clear();
      if (!s.is_ok()) {
        while (db.get_copy(&piece, &reply)) {
        }
        return abandon(s);
      }
    }
  }
  if (!reply.ok()) return abandon(failure(reply));
  if (!rows.ended()) return abandon(Status::io_error("database: COPY ended before its last row"));
  s = out->append(lines);
  if (s.is_ok() && locked) s = out->set_owner(locked->owner());
  if (s.is_ok()) s = out->sync();
  Status closed = out->close();
  if (s.is_ok()) s = closed;
  if (s.is_ok() && locked) s = locked->check_unchanged();
  if (s.is_ok()) s = fs.rename(temp, target);
  if (!s.is_ok()) return abandon(s);
  return fs.sync_dir(dirname(target));
}

}  // namespace bank
