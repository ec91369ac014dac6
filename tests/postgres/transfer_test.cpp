// SPDX-License-Identifier: MIT
// The administrator's import and export: the records as they are, in order,
// in one transaction or not at all; the export written as the file store
// writes a new version, and nothing of it left where a step fails.
#include "store/postgres/transfer.h"

#include <gtest/gtest.h>

#include "support/faulty_file_system.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace bank::testing {
namespace {

// Two ways into one schema: db carries the imports and exports under test, while schema loads,
// dumps and drops the table apart from them. The files are real ones in dir, reached through fs so
// that a test can make a single step fail.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BANK_REQUIRE_POSTGRES();
    schema = std::make_unique<TestSchema>();
    db = std::make_unique<Connection>(
        Connection::Settings{schema->conninfo(), "UTF8", std::nullopt});
  }
  // The bytes go to in.txt first, so a refusal's message begins with that path and the file stays
  // in dir's listing afterwards.
  Status import_bytes(const std::string& bytes, std::uint64_t* records) {
    write_file(dir.file("in.txt"), bytes);
    return import_user_file(*db, fs, dir.file("in.txt"), records);
  }
  Status export_to(const std::string& path, std::uint64_t* records) {
    return export_user_file(*db, fs, path, records);
  }
  // The rows as the table holds them, seq aside.
  std::string rows() {
    // Hex keeps the separating spaces and commas distinct from field bytes, and ORDER BY seq makes
    // a changed order show as a difference.
    Reply r = schema->sql(
        "SELECT string_agg(encode(zhanghu, 'hex') || ' ' || encode(mima, 'hex') || ' ' || "
        "encode(xingming, 'hex') || ' ' || encode(shenfenzheng, 'hex') || ' ' || yue, ',' "
        "ORDER BY seq)::bytea FROM yonghu");
    // A failed query also gives "", so a caller comparing two results must check that they are not
    // empty.
    return r.ok() && r.rows() == 1 ? std::string(r.field(0, 0)) : "";
  }

  std::unique_ptr<TestSchema> schema;
  // Declared after schema, so destroyed before it: the connection is gone by the time the schema
  // is torn down.
  std::unique_ptr<Connection> db;
  TempDir dir;
  FaultyFileSystem fs{real_file_system()};
};

// Already in the form an export writes: single spaces, plain numbers, \r\n after each record.
// Account 1001 stands twice, so both records and their order must survive.
const std::string kRewrite =
    "1001 $y$j9T$d4Hhox.TJ1.oqzklEz/el/$KB.k6zxQddo/bWGjYXSOEoMK6xEPNKvLXk7s7xUUIi8 张三 11 100\r\n"
    "old clear 王 22 -7\r\n"
    "1001 twin Twin 33 2147483647\r\n";

TEST_F(TransferTest, ExportAfterImportOfTheRewriteFormGivesTheSameBytes) {
  std::uint64_t n = 0;
  ASSERT_TRUE(import_bytes(kRewrite, &n).is_ok());
  EXPECT_EQ(n, 3u);
  ASSERT_TRUE(export_to(dir.user_file(), &n).is_ok());
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(read_file(dir.user_file()), kRewrite);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.txt", "用户信息.txt"}));
}

TEST_F(TransferTest, ImportAfterExportGivesTheSameRows) {
  // Both forms mixed, with signs, leading zeros and blank lines.
  const std::string mixed =
      "\r\n1001 pw A 1 0\r\n\r\n1002 pw B 2 +5\n\t1003 pw C 3 -007 \r\n1004 x";
  std::uint64_t n = 0;
  ASSERT_FALSE(import_bytes(mixed, &n).is_ok());  // cut short: refused
  // This succeeds only if the refused import left no records, since a table that holds some is not
  // imported into. The added fields complete 1004, which needs no line end.
  ASSERT_TRUE(import_bytes(mixed + " D 4 9", &n).is_ok());
  EXPECT_EQ(n, 4u);
  const std::string before = rows();
  ASSERT_TRUE(export_to(dir.user_file(), &n).is_ok());
  EXPECT_EQ(read_file(dir.user_file()),
            "1001 pw A 1 0\r\n1002 pw B 2 5\r\n1003 pw C 3 -7\r\n1004 x D 4 9\r\n");
  schema->drop_table();
  ASSERT_TRUE(import_user_file(*db, fs, dir.user_file(), &n).is_ok());
  EXPECT_EQ(rows(), before);
  // Without this, two failed queries would compare equal above.
  EXPECT_NE(before, "");
}

TEST_F(TransferTest, AFileThatCannotBeLoadedIsRefusedWithItsLineAndLoadsNothing) {
  struct Case {
    std::string bytes;
    std::string why;
  } cases[] = {
      {"1001 pw A 1 0\r\n1002 pw B 2\r\n", "line 2: the file ends inside a record"},
      {"1001 pw A 1 0\r\n\r\n1002 pw B 2 x\r\n",
       "line 3: a balance that is no whole number from -2147483648 to 2147483647"},
      {"1001 pw A 1 0\r\n1002 pw " + std::string(50, 'n') + " 2 0\r\n",
       "line 2: the holder's name is longer than 49 bytes"},
      {"1001 " + std::string(50, 'p') + " A 1 0\r\n",
       "line 1: the password is longer than 49 bytes and no yescrypt hash of 73"},
  };
  for (const Case& c : cases) {
    std::uint64_t n = 0;
    Status s = import_bytes(c.bytes, &n);
    EXPECT_EQ(s.message(), dir.file("in.txt") + ": " + c.why);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(schema->table_exists()) << c.why;
  }
  // Into an empty table that is there, the same: it stays empty.
  schema->load("");
  std::uint64_t n = 0;
  // The first record of this case is good, so a partial load would show in the dump.
  EXPECT_FALSE(import_bytes(cases[0].bytes, &n).is_ok());
  EXPECT_EQ(schema->dump(), "");
  EXPECT_TRUE(schema->table_exists());
}

TEST_F(TransferTest, ATableThatHoldsRecordsIsNeverImportedInto) {
  schema->load("1001 pw A 1 0\r\n");
  std::uint64_t n = 0;
  // Another account than the one stored, so the refusal comes from the table not being empty and
  // not from a duplicate.
  Status s = import_bytes("1002 pw B 2 0\r\n", &n);
  EXPECT_EQ(s.message(), "database: table yonghu holds records already");
  EXPECT_EQ(schema->dump(), "1001 pw A 1 0\r\n");
}

TEST_F(TransferTest, AMissingTableIsNeverExported) {
  std::uint64_t n = 0;
  Status s = export_to(dir.user_file(), &n);
  EXPECT_EQ(s.message(), "database: there is no table yonghu");
  EXPECT_TRUE(dir.entries().empty());
}

TEST_F(TransferTest, AnExportWhoseStepFailsLeavesTheOldFileAndNoTemporaryOne) {
  schema->load(kRewrite);
  const std::string old = "9999 pw Old 9 9\r\n";
  // The list ends at rename: once that succeeds the new version bears the name, and the old bytes
  // could no longer be expected.
  for (FsOp op : {FsOp::lock, FsOp::create_temp, FsOp::write, FsOp::set_owner, FsOp::sync,
                  FsOp::close, FsOp::stat, FsOp::rename}) {
    write_file(dir.user_file(), old);
    fs.fail(op);
    std::uint64_t n = 0;
    Status s = export_to(dir.user_file(), &n);
    // Shows that the export reached the armed step; otherwise the checks below would say nothing
    // about it.
    EXPECT_TRUE(fs.failed()) << fs_op_name(op);
    EXPECT_FALSE(s.is_ok()) << fs_op_name(op);
    EXPECT_EQ(read_file(dir.user_file()), old) << fs_op_name(op);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"}) << fs_op_name(op);
    fs.disarm();
  }
  // A temporary file that a killed export left is replaced by the next.
  write_file(dir.user_file() + ".tmp", "left over");
  std::uint64_t n = 0;
  // Runs on the same connection as the failed exports, so those must have left it usable.
  ASSERT_TRUE(export_to(dir.user_file(), &n).is_ok());
  EXPECT_EQ(read_file(dir.user_file()), kRewrite);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
}

}  // namespace
}  // namespace bank::testing
