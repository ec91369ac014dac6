// SPDX-License-Identifier: MIT
#include "store/postgres/schema.h"

#include <string_view>

#include "store/record_format.h"

namespace bank::schema {
namespace {

// The table's rules are the user file's (store/record_format.h), so that an
// export never writes what the file cannot hold.
constexpr std::size_t kFieldMost = kFieldLimit;
constexpr std::size_t kHashSize = 73;

// Gives one condition for each blank, as " AND position('\x09'::bytea IN zhanghu) = 0" for a tab.
// The text begins with AND, so it must follow another condition.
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

// The rule of a field: 1 to kFieldMost bytes, no whitespace byte.
std::string word_rule(const std::string& value) {
  return "octet_length(" + value + ") BETWEEN 1 AND " + std::to_string(kFieldMost) +
         no_blank(value);
}

// The rule of a password: a field's, or a yescrypt hash of 73 bytes.
std::string mima_rule(const std::string& value) {
  return "(octet_length(" + value + ") BETWEEN 1 AND " + std::to_string(kFieldMost) +
         " OR (octet_length(" + value + ") = " + std::to_string(kHashSize) + " AND substring(" +
         value + " FROM 1 FOR 3) = '\\x247924'::bytea))" + no_blank(value);
}

// Why a field breaks its column's rule (1 to `most` bytes, no blank), or nothing.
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

const std::string& create_domains() {
  // A domain's check text holds no dollar sign, which would end the block.
  static const std::string sql =
      "DO $$BEGIN "
      "IF to_regtype('yonghu_word') IS NULL THEN "
      "CREATE DOMAIN yonghu_word AS bytea CONSTRAINT yonghu_word CHECK (" +
      word_rule("VALUE") +
      "); END IF; "
      "IF to_regtype('yonghu_mima') IS NULL THEN "
      "CREATE DOMAIN yonghu_mima AS bytea CONSTRAINT yonghu_mima CHECK (" +
      mima_rule("VALUE") + "); END IF; END$$";
  return sql;
}

const std::string& create_table() {
  static const std::string sql =
      "CREATE TABLE yonghu ("
      "seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
      "zhanghu yonghu_word NOT NULL, mima yonghu_mima NOT NULL, xingming yonghu_word NOT NULL, "
      "shenfenzheng yonghu_word NOT NULL, yue integer NOT NULL)";
  return sql;
}

const char* create_index() { return "CREATE INDEX yonghu_zhanghu_seq ON yonghu (zhanghu, seq)"; }

const char* create_commits() {
  return "CREATE TABLE IF NOT EXISTS yonghu_commits ("
         "token uuid PRIMARY KEY, at timestamptz NOT NULL DEFAULT now())";
}

const char* create_commits_index() {
  return "CREATE INDEX IF NOT EXISTS yonghu_commits_at ON yonghu_commits (at)";
}

Status create(Connection& db, Created* created) {
  *created = Created();
  Status s = db.open();
  if (!s.is_ok()) return s;
  // No deadline, as for the import: an administrator at the command line
  // can interrupt a CREATE that waits for a lock.
  const Deadline none;
  Reply reply = db.run("BEGIN", none);
  if (!reply.ok()) return reply.cause();
  auto abandon = [&](Status why) {
    db.run("ROLLBACK", none);
    *created = Created();
    return why;
  };
  // Another session's table, made since it was found missing: a duplicate
  // name, or a catalog's unique index that its commit filled first.
  auto duplicate = [](const Reply& r) {
    constexpr std::string_view kDuplicates[] = {"42P07", "42710", "23505"};
    for (std::string_view code : kDuplicates) {
      if (r.kind() == Reply::Kind::error && r.sqlstate() == code) return true;
    }
    return false;
  };
  reply = db.run(
      "SELECT to_regclass('yonghu') IS NOT NULL, to_regclass('yonghu_commits') IS NOT NULL", none);
  if (!reply.ok()) return abandon(reply.cause());
  const std::string_view yes("\1", 1);
  const bool table_there = reply.field(0, 0) == yes;
  const bool commits_there = reply.field(0, 1) == yes;
  if (table_there && commits_there) return abandon(Status::ok());
  if (!table_there) {
    for (const char* sql : {create_domains().c_str(), create_table().c_str(), create_index()}) {
      reply = db.run(sql, none);
      if (duplicate(reply)) {
        // Made meanwhile, with its yonghu_commits or without: looked at anew.
        db.run("ROLLBACK", none);
        return create(db, created);
      }
      if (!reply.ok()) return abandon(reply.cause());
    }
    created->table = true;
  }
  for (const char* sql : {create_commits(), create_commits_index()}) {
    reply = db.run(sql, none);
    if (duplicate(reply)) {
      db.run("ROLLBACK", none);
      return create(db, created);
    }
    if (!reply.ok()) return abandon(reply.cause());
  }
  created->commits = !commits_there;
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
    return "the password is longer than " + std::to_string(kFieldMost) +
           " bytes and no yescrypt hash of " + std::to_string(kHashSize);
  }
  return word_refusal("password", mima, kHashSize);
}

}  // namespace bank::schema
