// SPDX-License-Identifier: MIT
#include "store/postgres/schema.h"

#include <string_view>

namespace bank::schema {
namespace {

// The whitespace bytes, which separate the user file's tokens: space, tab,
// line feed, vertical tab, form feed, carriage return.
constexpr std::string_view kBlanks = " \t\n\v\f\r";

constexpr std::size_t kFieldMost = 49;
constexpr std::size_t kHashSize = 73;

std::string no_blank(const std::string& column) {
  std::string check;
  for (char blank : kBlanks) {
    static constexpr char kHex[] = "0123456789abcdef";
    const unsigned b = static_cast<unsigned char>(blank);
    check += " AND position('\\x";
    check += kHex[b >> 4];
    check += kHex[b & 15];
    check += "'::bytea IN " + column + ") = 0";
  }
  return check;
}

std::string word(const std::string& column) {
  return column + " bytea NOT NULL CONSTRAINT yonghu_" + column + "_word CHECK (octet_length(" +
         column + ") BETWEEN 1 AND 49" + no_blank(column) + ")";
}

// Why a field breaks the rule of its column's constraint (1 to `most` bytes,
// no whitespace byte), or nothing.
std::string word_refusal(const char* name, std::string_view field, std::size_t most) {
  if (field.empty()) return std::string("the ") + name + " is empty";
  if (field.find_first_of(kBlanks) != std::string_view::npos) {
    return std::string("the ") + name + " holds a whitespace byte";
  }
  if (field.size() > most) {
    return std::string("the ") + name + " is longer than " + std::to_string(most) + " bytes";
  }
  return {};
}

}  // namespace

const std::string& create_table() {
  static const std::string sql =
      "CREATE TABLE yonghu ("
      "seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, " +
      word("zhanghu") +
      ", "
      "mima bytea NOT NULL CONSTRAINT yonghu_mima_word CHECK ((octet_length(mima) BETWEEN 1 AND "
      "49 OR (octet_length(mima) = 73 AND substring(mima FROM 1 FOR 3) = '\\x247924'::bytea))" +
      no_blank("mima") + "), " + word("xingming") + ", " + word("shenfenzheng") +
      ", "
      "yue integer NOT NULL)";
  return sql;
}

const char* create_index() { return "CREATE INDEX yonghu_zhanghu_seq ON yonghu (zhanghu, seq)"; }

Status create(Connection& db, bool* existed) {
  *existed = false;
  Status s = db.open();
  if (!s.is_ok()) return s;
  // No deadline, as for the import: an administrator at the command line
  // can interrupt a CREATE that waits for a lock.
  const Deadline none;
  Reply reply = db.run("BEGIN", none);
  if (!reply.ok()) return reply.cause();
  auto abandon = [&](Status why) {
    db.run("ROLLBACK", none);
    return why;
  };
  reply = db.run("SELECT to_regclass('yonghu') IS NOT NULL", none);
  if (!reply.ok()) return abandon(reply.cause());
  if (reply.rows() == 1 && reply.field(0, 0) == std::string_view("\1", 1)) {
    *existed = true;
    return abandon(Status::ok());
  }
  for (const char* sql : {create_table().c_str(), create_index()}) {
    reply = db.run(sql, none);
    // Another session's table, made since it was found missing: a duplicate
    // name, or the unique index of the catalog's names that its commit
    // filled first.
    constexpr std::string_view kDuplicates[] = {"42P07", "42710", "23505"};
    for (std::string_view duplicate : kDuplicates) {
      if (reply.kind() == Reply::Kind::error && reply.sqlstate() == duplicate) {
        *existed = true;
        return abandon(Status::ok());
      }
    }
    if (!reply.ok()) return abandon(reply.cause());
  }
  reply = db.run("COMMIT", none);
  if (!reply.ok()) return reply.cause();
  if (reply.command() != "COMMIT")
    return Status::io_error("database: the transaction was rolled back");
  return Status::ok();
}

std::string refusal(const yonghu& record) {
  struct Field {
    const char* name;
    const std::string& bytes;
  } fields[] = {{"account number", record.zhanghu},
                {"holder's name", record.xingming},
                {"identity card number", record.shenfenzheng}};
  for (const Field& f : fields) {
    std::string why = word_refusal(f.name, f.bytes, kFieldMost);
    if (!why.empty()) return why;
  }
  const std::string& mima = record.mima;
  const bool hash = mima.size() == kHashSize && mima.compare(0, 3, "$y$") == 0;
  if (!hash && mima.size() > kFieldMost) {
    return "the password is longer than 49 bytes and no yescrypt hash of 73";
  }
  return word_refusal("password", mima, kHashSize);
}

}  // namespace bank::schema
