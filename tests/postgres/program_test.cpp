// SPDX-License-Identifier: MIT
// The built program with --database, as the administrator and the tellers run
// it: two consoles on one database see each other's changes at once; the
// password of the connection string is nowhere to be seen; an unreachable
// server gives the screens' own lines; --import and --export say what they
// did in one line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string_view>

#include "support/bank_process.h"
#include "support/child_process.h"
#include "support/hashes.h"
#include "support/postgres_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace bank::testing {
namespace {

using namespace std::chrono_literals;

TEST(DatabaseProgram, HelpNamesTheOptions) {
  TempDir dir;
  ProcessResult r = run_bank(dir, {"--help"});
  for (const char* part : {"--database CONNINFO", "--init", "--import FILE", "--export FILE"}) {
    EXPECT_NE(r.output.find(part), std::string::npos) << part;
  }
}

TEST(DatabaseProgram, AnOptionWithoutItsValueIsAUsageError) {
  TempDir dir;
  ProcessResult r = run_bank(dir, {"--database"}, "2\n");
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.errors,
            "bank: --database needs a connection string\n"
            "Try 'bank --help' for more information.\n");
  r = run_bank(dir, {"--database", "dbname=x", "--import"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.errors, "bank: --import needs a file\nTry 'bank --help' for more information.\n");
  EXPECT_TRUE(dir.entries().empty());
}

// The screens' lines for accounts that cannot be reached, once the screen
// has waited for them to its deadline (saying so), with the cause on
// standard error and the password of the connection string masked.
TEST(DatabaseProgram, AnUnreachableServerGivesTheScreensLines) {
  TempDir dir;
  const std::string nowhere = "host=" + dir.path() + " password=Secret123 dbname=bank";
  ProcessResult r = run_bank(dir, {"--database", nowhere}, "2\n1001\n");
  EXPECT_EQ(r.output, kMainMenu + kLoadFailed + "文件打开错误!\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(
      r.errors.rfind(
          "正在连接数据库……\nbank: database: connection to server on socket \"" + dir.path(), 0),
      0u)
      << r.errors;
  EXPECT_EQ(r.errors.find("Secret123"), std::string::npos);
  r = run_bank(dir, {"--database", nowhere, "--export", "out.txt"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.errors.find("; nothing exported\n"), std::string::npos) << r.errors;
  EXPECT_TRUE(dir.entries().empty());
}

// Where libpq cannot be loaded (here a file of its name that is no library,
// found first), the cause says what to install, not what the loader says of
// the file.
TEST(DatabaseProgram, WithoutLibpqTheCauseSaysWhatToInstall) {
  TempDir dir, libraries;
  write_file(libraries.file("libpq.so.5"), "");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).rfind("LD_LIBRARY_PATH=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("LD_LIBRARY_PATH=" + libraries.path());
  ProcessOptions options;
  options.env = &env;
  options.args = {"--database", "host=" + dir.path() + " dbname=bank"};
  options.capture_errors = true;
  options.timeout = 60s;
  const std::string cause =
      "bank: database: libpq is not installed (Debian: apt-get install libpq5)";
  ProcessResult r = run_process(BANK_BINARY, dir.path(), "2\n1001\n", options);
  EXPECT_EQ(r.output, kMainMenu + kLoadFailed + "文件打开错误!\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.errors, cause + "\n");
  options.args.insert(options.args.end(), {"--export", "out.txt"});
  r = run_process(BANK_BINARY, dir.path(), "", options);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.errors.rfind(cause, 0), 0u) << r.errors;
  EXPECT_TRUE(dir.entries().empty());
}

class TwoConsoles : public ::testing::Test {
 protected:
  void SetUp() override {
    BANK_REQUIRE_POSTGRES();
    schema = std::make_unique<TestSchema>();
  }
  std::unique_ptr<TestSchema> schema;
  TempDir dir;
};

// What the README promises the administrator: from a user file to two
// consoles on one database, each seeing at once what the other did.
TEST_F(TwoConsoles, WhatOneConsoleDepositsTheOtherSeesAtOnce) {
  write_file(dir.file("accounts.txt"), "\r\n1001 " + hashed("pw") + " Zhang 11 100");
  ProcessResult r = run_bank(dir, {"--database", schema->conninfo(), "--import", "accounts.txt"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.errors, "bank: database: 1 record imported from accounts.txt\n");
  ChildProcess a(BANK_BINARY, dir.path(), std::nullopt, {"--database", schema->conninfo()});
  ChildProcess b(BANK_BINARY, dir.path(), std::nullopt, {"--database", schema->conninfo()});
  for (ChildProcess* console : {&a, &b}) {
    console->send("1\n1001\npw\n");
    ASSERT_TRUE(console->read_until("登录成功\n" + kFunctionMenu, 30s));
  }
  a.send("2\n50\n");
  ASSERT_TRUE(a.read_until("请输入存款金额：150\n" + kFunctionMenu, 30s));
  b.send("1\n");
  ASSERT_TRUE(b.read_until("150\n" + kFunctionMenu, 30s)) << b.output();
  b.send("3\n20\n");
  ASSERT_TRUE(b.read_until(kFunctionMenu, 30s));
  a.send("1\n");
  ASSERT_TRUE(a.read_until("130\n" + kFunctionMenu, 30s)) << a.output();
  for (ChildProcess* console : {&a, &b}) {
    console->send("0\n0\n");
    console->close_input();
    EXPECT_EQ(console->wait().exit_status, 0);
  }
  r = run_bank(dir, {"--database", schema->conninfo(), "--export", "用户信息.txt"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.errors, "bank: database: 1 record exported to 用户信息.txt\n");
  EXPECT_EQ(read_file(dir.user_file()), "1001 " + hashed("pw") + " Zhang 11 130\r\n");
}

// ps reads a process's arguments from its own memory: once the program has
// started, the password there is stars.
TEST_F(TwoConsoles, ThePasswordOfTheConnectionStringIsNotInTheProcessList) {
  const std::string conninfo = schema->conninfo() + " password=Secret123";
  ChildProcess console(BANK_BINARY, dir.path(), std::nullopt, {"--database", conninfo});
  ASSERT_TRUE(console.read_until("请输入操作（0-2）；", 30s));
  std::ifstream in("/proc/" + std::to_string(console.pid()) + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(cmdline.find("Secret123"), std::string::npos);
  EXPECT_NE(cmdline.find("password=*********"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find(schema->conninfo()), std::string::npos);
  console.send("0\n");
  console.close_input();
  EXPECT_EQ(console.wait().exit_status, 0);
}

TEST_F(TwoConsoles, AFileThatCannotBeImportedIsRefusedWithExitStatusOne) {
  write_file(dir.file("bad.txt"), "1001 pw A 11 0\r\n1002 pw B\r\n");
  ProcessResult r = run_bank(dir, {"--database", schema->conninfo(), "--import", "bad.txt"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.errors, "bank: bad.txt: line 2: the file ends inside a record; nothing imported\n");
  EXPECT_FALSE(schema->table_exists());
}

// "-" for the file is standard input or output: the accounts as the file
// would hold them, for a pager or a pipe, and an import from a pipe, with no
// file made in either case.
TEST_F(TwoConsoles, TheDashImportsFromStandardInputAndExportsToStandardOutput) {
  const std::string accounts = "\r\n1001 " + hashed("pw") + " Zhang 11 100\r\n1002 clear Li 22 -5" +
                               "\r\n1001 again Wang 33 7";
  ProcessResult r = run_bank(dir, {"--database", schema->conninfo(), "--import", "-"}, accounts);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.errors,
            "bank: standard input: 1 record has the account number of an earlier one and can "
            "never log in (line 4); it is imported as it is\n"
            "bank: database: 3 records imported from standard input\n");
  r = run_bank(dir, {"--database", schema->conninfo(), "--export", "-"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "1001 " + hashed("pw") + " Zhang 11 100\r\n1002 clear Li 22 -5\r\n" +
                          "1001 again Wang 33 7\r\n");
  EXPECT_EQ(r.errors, "bank: database: 3 records exported to standard output\n");
  EXPECT_TRUE(dir.entries().empty());

  // Output that cannot be written fails the export.
  ProcessOptions options;
  options.args = {"-c", "exec \"$0\" --database \"$1\" --export - >/dev/full", BANK_BINARY,
                  schema->conninfo()};
  options.capture_errors = true;
  options.timeout = 60s;
  r = run_process("/bin/sh", dir.path(), "", options);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.errors, "bank: write error: No space left on device; the export is incomplete\n");

  // Input that is no user file is refused by its line, as a file is.
  schema->drop_table();
  r = run_bank(dir, {"--database", schema->conninfo(), "--import", "-"}, "1001 pw A 11 0\r\n1002");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.errors,
            "bank: standard input: line 2: the file ends inside a record; nothing imported\n");
  EXPECT_FALSE(schema->table_exists());
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
}  // namespace bank::testing
