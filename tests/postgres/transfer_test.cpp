// SPDX-License-Identifier: MIT
// The administrator's import and export: the records as they are, in order,
// in one transaction or not at all; the export written as the file store
// writes a new version, and nothing of it left where a step fails.
#include "store/postgres/transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "shell/administration.h"
#include "store/file/file_store.h"
#include "support/faulty_file_system.h"
#include "support/postgres_server.h"
#include "support/reference_user_file.h"
#include "support/scripted_terminal.h"
#include "support/temp_dir.h"

namespace bank::testing {
namespace {

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BANK_REQUIRE_POSTGRES();
    schema = std::make_unique<TestSchema>();
    db = std::make_unique<Connection>(
        Connection::Settings{schema->conninfo(), "UTF8", std::nullopt});
  }
  Status import_bytes(const std::string& bytes, std::uint64_t* records) {
    write_file(dir.file("in.txt"), bytes);
    return import_from(dir.file("in.txt"), records);
  }
  Status import_from(const std::string& path, std::uint64_t* records) {
    ImportResult result;
    Status s = import_user_file(*db, fs, path, &result);
    *records = result.records;
    return s;
  }
  Status export_to(const std::string& path, std::uint64_t* records) {
    ExportResult result;
    Status s = export_user_file(*db, fs, path, &result);
    *records = result.records;
    return s;
  }
  // The rows as the table holds them, seq aside.
  std::string rows() {
    Reply r = schema->sql(
        "SELECT string_agg(encode(zhanghu, 'hex') || ' ' || encode(mima, 'hex') || ' ' || "
        "encode(xingming, 'hex') || ' ' || encode(shenfenzheng, 'hex') || ' ' || yue, ',' "
        "ORDER BY seq)::bytea FROM yonghu");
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
  ASSERT_TRUE(import_bytes(mixed + " D 4 9", &n).is_ok());
  EXPECT_EQ(n, 4u);
  const std::string before = rows();
  ASSERT_TRUE(export_to(dir.user_file(), &n).is_ok());
  EXPECT_EQ(read_file(dir.user_file()),
            "1001 pw A 1 0\r\n1002 pw B 2 5\r\n1003 pw C 3 -7\r\n1004 x D 4 9\r\n");
  schema->drop_table();
  ASSERT_TRUE(import_from(dir.user_file(), &n).is_ok());
  EXPECT_EQ(rows(), before);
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

// The administrator's command as the program runs it, its lines on standard
// error and its exit status.
struct Administered {
  int status;
  std::string errors;
};

class AdministrationTest : public TransferTest {
 protected:
  Administered administer_on(FileSystem& on, StoreChoice::Action action, const std::string& file) {
    StoreChoice choice;
    choice.action = action;
    choice.conninfo = schema->conninfo();
    choice.file = file;
    ScriptedTerminal terminal("");
    if (errors_to_terminal) terminal.errors_go_to_a_terminal();
    int status = administer(choice, on, terminal);
    return {status, terminal.errors()};
  }
  Administered export_with(FileSystem& on, const std::string& file) {
    return administer_on(on, StoreChoice::Action::export_, file);
  }
  // A table without the program's constraints (its fields plain bytea, not
  // of its domains), with a row that holds `value` in `column`: what a
  // hand-made table lets in.
  void load_without_constraints(const std::string& column, const std::string& value) {
    schema->load(kRewrite);
    schema->sql(
        "ALTER TABLE yonghu ALTER COLUMN zhanghu TYPE bytea, ALTER COLUMN mima TYPE bytea, "
        "ALTER COLUMN xingming TYPE bytea, ALTER COLUMN shenfenzheng TYPE bytea");
    schema->sql("UPDATE yonghu SET " + column + " = " + value + " WHERE seq = 2");
  }
  bool errors_to_terminal = false;
};

// A field that the user file cannot hold would turn into other records there
// (a name with a line end and a password in clear makes a second account
// that logs in), or into damage: such a table is refused, by the row's seq,
// and nothing is written.
TEST_F(AdministrationTest, ATableWithAFieldThatNoUserFileCanHoldIsNeverExported) {
  struct Case {
    std::string column, value, why;
  } cases[] = {
      {"xingming", "convert_to(E'b 5\\r\\n6666 clearpw x y', 'UTF8')",
       "the holder's name holds a whitespace byte"},
      {"mima", "convert_to(E'pw\\tword', 'UTF8')", "the password holds a whitespace byte"},
      {"zhanghu", "''::bytea", "the account number is empty"},
      {"shenfenzheng", "convert_to(repeat('9', 50), 'UTF8')",
       "the identity card number is longer than 49 bytes"},
      {"mima", "convert_to(repeat('p', 73), 'UTF8')",
       "the password is longer than 49 bytes and no yescrypt hash of 73"},
  };
  const std::string old = "9999 pw Old 9 9\r\n";
  for (const Case& c : cases) {
    load_without_constraints(c.column, c.value);
    const std::string why =
        "bank: database: the row with seq 2 cannot go into a user file: " + c.why;
    for (bool there : {true, false}) {
      std::filesystem::remove(dir.user_file());
      if (there) write_file(dir.user_file(), old);
      Administered r = export_with(fs, dir.user_file());
      EXPECT_EQ(r.status, 1) << c.why;
      EXPECT_EQ(r.errors, why + "; nothing exported\n");
      EXPECT_EQ(file_exists(dir.user_file()), there) << c.why;
      if (there) {
        EXPECT_EQ(read_file(dir.user_file()), old) << c.why;
      }
      EXPECT_EQ(dir.entries().size(), there ? 1u : 0u) << c.why;
    }
    // To a stream it stops there; a table this small is one piece of
    // output, which never goes.
    ExportResult result;
    std::string out;
    Status s = export_to_stream(
        *db,
        [&](std::string_view bytes) {
          out.append(bytes);
          return Status::ok();
        },
        &result);
    EXPECT_EQ("bank: " + s.message(), why);
    EXPECT_EQ(out, "") << c.why;
    EXPECT_FALSE(result.wrote);
  }
}

// The export is written as the file store writes a new version, and says
// what the file store says: a failed directory fsync after the rename puts
// the old bytes back, and where that fails too, the export may stand.
TEST_F(AdministrationTest, AFailedDirectoryFsyncAfterTheRenameIsUndoneOrSaidToMayStand) {
  schema->load(kRewrite);
  const std::string old = "9999 pw Old 9 9\r\n";
  write_file(dir.user_file(), old);
  fs.fail(FsOp::sync_dir);
  Administered r = export_with(fs, dir.user_file());
  fs.disarm();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, "bank: injected failure of sync_dir; nothing exported\n");
  EXPECT_EQ(read_file(dir.user_file()), old);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});

  // The old bytes cannot be put back: the export stands, and is said to.
  fs.fail(FsOp::sync_dir);
  fs.also_fail(FsOp::create_temp, 2);
  r = export_with(fs, dir.user_file());
  fs.disarm();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, "bank: injected failure of sync_dir\nbank: " + dir.user_file() +
                          ": the export may have been made nonetheless\n");
  EXPECT_EQ(read_file(dir.user_file()), kRewrite);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
}

// An export to a missing file takes the file's lock as a change does (the
// lock makes the file): a first registration at the same moment waits for
// it, and then adds its record to the exported file, rather than have it
// overwritten.
TEST_F(AdministrationTest, AnExportToAMissingFileHoldsTheLockAgainstAFirstRegistration) {
  schema->load(kRewrite);
  std::thread registration;
  Outcome registered;
  bool started = false;
  fs.before(FsOp::write, [&] {
    if (started) return;
    started = true;
    registration = std::thread([&] {
      FileStore store(real_file_system(), dir.user_file());
      registered = store.change("1004", [](const std::optional<yonghu>& record) {
        return record ? Edit::refuse(Refusal::account_taken)
                      : Edit::append({"1004", "pw4", "Zhao", "44", 0});
      });
    });
    // Long enough for the registration to have been made, had it not waited.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  Administered r = export_with(fs, dir.user_file());
  ASSERT_TRUE(started);
  registration.join();
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(registered.kind, Outcome::Kind::written);
  EXPECT_EQ(read_file(dir.user_file()), kRewrite + "\r\n1004 pw4 Zhao 44 0");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
}

// What a killed export (or change) left at the temporary name never stops the
// next export, a missing user file or not; a failed export to a missing file
// leaves no file; a dangling link as the user file gets the file it names,
// and stays a link, as a first registration makes it.
TEST_F(AdministrationTest, AnExportKeepsTheRulesOfTheUserFile) {
  schema->load(kRewrite);
  const std::string temp = dir.user_file() + ".tmp";
  for (bool there : {false, true}) {
    std::filesystem::remove(dir.user_file());
    if (there) write_file(dir.user_file(), "9999 pw Old 9 9\r\n");
    write_file(temp, "left by an export killed with SIGKILL");
    Administered r = export_with(fs, dir.user_file());
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors, "bank: database: 3 records exported to " + dir.user_file() + "\n");
    EXPECT_EQ(read_file(dir.user_file()), kRewrite);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
  }

  std::filesystem::remove(dir.user_file());
  fs.fail(FsOp::rename);
  Administered r = export_with(fs, dir.user_file());
  fs.disarm();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(dir.entries().empty());

  std::filesystem::create_directory(dir.file("data"));
  ASSERT_EQ(::symlink("data/accounts.txt", dir.user_file().c_str()), 0);
  r = export_with(fs, dir.user_file());
  EXPECT_EQ(r.status, 0) << r.errors;
  struct stat st;
  ASSERT_EQ(::lstat(dir.user_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(dir.file("data/accounts.txt")), kRewrite);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data", "用户信息.txt"}));
}

// A user file with records of one account after its first is imported as it
// is, and the import says how many such records there are and where the
// first of them stand, by line: the first five, the rest counted.
TEST_F(AdministrationTest, RecordsThatRepeatAnAccountAreImportedAndTold) {
  struct Case {
    std::string bytes, said;
  } cases[] = {
      {"1001 a A 1 0\r\n1002 b B 2 0\r\n", ""},
      {"1001 a A 1 0\r\n1002 b B 2 0\r\n1001 c C 3 0\r\n",
       "1 record has the account number of an earlier one and can never log in (line 3); it is "
       "imported as it is"},
      // Both forms, blank lines, and a record across two lines.
      {"\r\n1 a A 1 0\r\n\r\n2 b B 2 0\r\n1 c\nC 3 0\r\n\r\n2 d D 4 0\r\n1 e E 5 0\r\n2 f F 6 "
       "0\r\n1 g G 7 0\r\n\r\n2 h H 8 0",
       "6 records have the account number of an earlier one and can never log in (lines 5, 8, "
       "9, 10, 11 and 1 more); they are imported as they are"},
  };
  const std::string file = dir.file("in.txt");
  for (const Case& c : cases) {
    schema->drop_table();
    write_file(file, c.bytes);
    Administered r = administer_on(fs, StoreChoice::Action::import, file);
    EXPECT_EQ(r.status, 0) << r.errors;
    const yonghubiao table = read_table(c.bytes);
    EXPECT_EQ(r.errors, (c.said.empty() ? "" : "bank: " + file + ": " + c.said + "\n") +
                            "bank: database: " + std::to_string(table.records.size()) +
                            " records imported from " + file + "\n");
    EXPECT_EQ(schema->dump(), format_table(table)) << "the records as they are, in order";
  }
}

// The lines are counted as the file is read, once: right after a megabyte of
// blank lines, whose bytes the count has let go of; and where the records
// stop following the lines so often that the import keeps no more of where
// they stand, the lines it did keep are told, the others counted.
TEST_F(AdministrationTest, TheLinesAreRightAfterManyBlankLinesAndCountedPastWhatIsKept) {
  const std::string file = dir.file("in.txt");
  write_file(file, "1001 pw A 1 0" + std::string(1 << 20, '\n') + "1002 pw B 2");
  Administered r = administer_on(fs, StoreChoice::Action::import, file);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, "bank: " + file + ": line " + std::to_string((1 << 20) + 1) +
                          ": the file ends inside a record; nothing imported\n");

  // A blank line after every record: each record is a place of its own.
  std::string bytes = "1 a A 1 0\r\n\r\n2 b B 2 0\r\n\r\n1 c C 3 0\r\n\r\n";
  for (int i = 0; i < 70000; ++i) bytes += std::to_string(100000 + i) + " p N 1 0\r\n\r\n";
  bytes += "2 d D 4 0\r\n";
  write_file(file, bytes);
  r = administer_on(fs, StoreChoice::Action::import, file);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.errors, "bank: " + file +
                          ": 2 records have the account number of an earlier one and can never "
                          "log in (line 5 and 1 more); they are imported as they are\n"
                          "bank: database: 70004 records imported from " +
                          file + "\n");
}

// A long import shows how far it has come on standard error, where that is a
// terminal, as a long change of the user file does: after a second, written
// over in place, erased before the line that ends the import.
TEST_F(AdministrationTest, ALongImportShowsItsProgressOnATerminal) {
  std::string bytes;
  for (int i = 0; i < 20000; ++i) {
    bytes += std::to_string(100000 + i) + " pw name-of-the-holder 110101199001011234 5\r\n";
  }
  write_file(dir.file("in.txt"), bytes);
  // Each read of the file slowed, so that the import takes more than a second.
  fs.before(FsOp::read, [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
  errors_to_terminal = true;
  Administered r = administer_on(fs, StoreChoice::Action::import, dir.file("in.txt"));
  fs.before(FsOp::read, nullptr);
  EXPECT_EQ(r.status, 0);
  const std::string end =
      "\r\x1b[Kbank: database: 20000 records imported from " + dir.file("in.txt") + "\n";
  ASSERT_GT(r.errors.size(), end.size()) << r.errors;
  EXPECT_EQ(r.errors.substr(r.errors.size() - end.size()), end);
  const std::string lines = r.errors.substr(0, r.errors.size() - end.size());
  // Each line "\rbank: importing FILE: N%" and the erase to its end.
  auto progress_lines = [](const std::string& text) {
    if (text.empty() || text[0] != '\r') return false;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t next = text.find('\r', at + 1);
      const std::string line =
          text.substr(at + 1, next == std::string::npos ? next : next - at - 1);
      const std::string start = "bank: importing ", erase = "%\x1b[K";
      if (line.rfind(start, 0) != 0 || line.size() < start.size() + erase.size() + 3 ||
          line.compare(line.size() - erase.size(), erase.size(), erase) != 0) {
        return false;
      }
      const std::size_t colon = line.rfind(": ", line.size() - erase.size());
      if (colon == std::string::npos || colon < start.size()) return false;
      const std::string digits = line.substr(colon + 2, line.size() - erase.size() - colon - 2);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      if (next == std::string::npos) break;
      at = next;
    }
    return true;
  };
  EXPECT_TRUE(progress_lines(lines)) << lines;
  EXPECT_NE(lines.find("\rbank: importing " + dir.file("in.txt") + ": 100%\x1b[K"),
            std::string::npos)
      << lines;
  // Not on a file or a pipe.
  schema->drop_table();
  errors_to_terminal = false;
  r = administer_on(fs, StoreChoice::Action::import, dir.file("in.txt"));
  EXPECT_EQ(r.errors, "bank: database: 20000 records imported from " + dir.file("in.txt") + "\n");
}

}  // namespace
}  // namespace bank::testing
