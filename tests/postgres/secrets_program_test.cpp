// SPDX-License-Identifier: MIT
// The built program with a secret in its connection string, however it is
// spelt: the process list shows stars for it from the start, and standard
// error never shows it, neither quoted nor spelt by stars inside a message.
// libpq's messages keep their lines, each with the program's prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>

#include "support/bank_process.h"
#include "support/child_process.h"
#include "support/hashes.h"
#include "support/postgres_server.h"
#include "support/process.h"
#include "support/refusing_socket.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace bank::testing {
namespace {

using namespace std::chrono_literals;

// What a screen says on standard error once it has waited a second for the
// server to let it in.
const std::string kWaitNotice = "正在连接数据库……\n";

// The arguments of a running process, as ps reads them.
std::vector<std::string> arguments_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
    text.replace(at, from.size(), to);
  return text;
}

// Spellings of secrets in every form libpq reads, each with the server's
// folder where "HOST" stands (one where no server runs), what the process
// list must show, and the pieces that standard error must never hold.
struct Spelling {
  const char* conninfo;
  const char* shown;
  std::vector<std::string> secrets;
};
const Spelling kSpellings[] = {
    {"host=HOST password=Secret123 dbname=bank",
     "host=HOST password=********* dbname=bank",
     {"Secret123"}},
    {"host=HOST password='se cr3t' dbname=bank",
     "host=HOST password=********* dbname=bank",
     {"se cr3t", "cr3t"}},
    {"host=HOST password=back\\ sl4sh dbname=bank",
     "host=HOST password=*********** dbname=bank",
     {"sl4sh"}},
    {"host=HOST sslpassword=KeyPass9 dbname=bank",
     "host=HOST sslpassword=******** dbname=bank",
     {"KeyPass9"}},
    {"postgresql://teller:AB?CD@/bank?host=HOST",
     "postgresql://teller:*****@/bank?host=HOST",
     {"AB?CD", "CD@"}},
    {"postgresql://teller:AB#CD@/bank?host=HOST",
     "postgresql://teller:*****@/bank?host=HOST",
     {"AB#CD", "CD@"}},
    {"postgresql://teller:S%40cr%3Ft@/bank?host=HOST",
     "postgresql://teller:**********@/bank?host=HOST",
     {"S@cr?t", "S%40cr%3Ft", "%40cr"}},
    {"postgresql://teller@/bank?host=HOST&password=Qu3ry",
     "postgresql://teller@/bank?host=HOST&password=*****",
     {"Qu3ry"}},
    {"postgresql://teller@/bank?host=HOST&sslpassword=Qu3ry",
     "postgresql://teller@/bank?host=HOST&sslpassword=*****",
     {"Qu3ry"}},
    // Strings that libpq cannot read: all of each is starred, and what is
    // said of it quotes none of it.
    {"postgresql://teller:pw9@[::1/bank?host=HOST", nullptr, {"pw9", "teller", "[::1"}},
    {"host=HOST password:WRONG9", nullptr, {"WRONG9", "password:"}},
    {"host=HOST pasword=Typo99", nullptr, {"Typo99", "pasword"}},
    {"postgresql://teller:%zzpw@/bank?host=HOST", nullptr, {"%zzpw", "zzpw"}},
};

TEST(ConnectionStringSecrets, TheProcessListAndStandardErrorShowNoSpellingOfThem) {
  TempDir dir;
  const std::string host = dir.file("no-server");
  // All at once: a screen waits for a server that is not there to its
  // deadline.
  std::vector<std::future<ProcessResult>> runs;
  for (const Spelling& spelling : kSpellings) {
    runs.push_back(std::async(std::launch::async,
                              [&dir, conninfo = replaced(spelling.conninfo, "HOST", host)] {
                                return run_bank(dir, {"--database", conninfo}, "2\n");
                              }));
  }
  std::size_t run = 0;
  for (const Spelling& spelling : kSpellings) {
    const std::string conninfo = replaced(spelling.conninfo, "HOST", host);
    ProcessResult r = runs[run++].get();
    for (const std::string& secret : spelling.secrets) {
      EXPECT_EQ(r.errors.find(secret), std::string::npos) << secret << " in " << r.errors;
    }
    EXPECT_EQ(r.errors.find('*'), std::string::npos) << r.errors;
    if (!spelling.shown) {
      // Refused at the start, before the menu: the process list never shows it.
      EXPECT_EQ(r.output, "") << conninfo;
      EXPECT_EQ(r.exit_status, 2) << conninfo;
      EXPECT_EQ(r.errors.rfind("bank: database: the connection string cannot be read", 0), 0u)
          << r.errors;
      EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
      continue;
    }
    EXPECT_EQ(r.output, kMainMenu + kLoadFailed + "文件打开错误!\n") << conninfo;
    EXPECT_EQ(r.exit_status, 0);
    const std::string shown = replaced(spelling.shown, "HOST", host);
    ChildProcess console(BANK_BINARY, dir.path(), std::nullopt, {"--database", conninfo});
    ASSERT_TRUE(console.read_until("请输入操作（0-2）；", 30s)) << conninfo;
    std::vector<std::string> args = arguments_of(console.pid());
    ASSERT_EQ(args.size(), 3u) << conninfo;
    EXPECT_EQ(args[2], shown) << conninfo;
    console.send("0\n");
    console.close_input();
    EXPECT_EQ(console.wait().exit_status, 0);
  }
}

TEST(ConnectionStringSecrets, TheTypoOfAColonIsSaidWithoutItsValue) {
  TempDir dir;
  ProcessResult r =
      run_bank(dir, {"--database", "host=" + dir.file("none") + " password:WRONG"}, "1\n");
  EXPECT_EQ(r.errors,
            "bank: database: the connection string cannot be read (missing \"=\" after in "
            "connection info string)\n");
  EXPECT_EQ(r.exit_status, 2);
}

// A server that refuses connections may be restarting: the screen waits for
// it to its deadline, saying so, and then gives libpq's message.
TEST(DatabaseMessages, EachLineOfLibpqsMessageHasThePrefix) {
  TempDir dir;
  RefusingSocket refusing(dir.path());
  ASSERT_TRUE(refusing.bound());
  const std::string conninfo = "host=" + dir.path() + " dbname=bank";
  const std::string refused = "bank: database: connection to server on socket \"" +
                              refusing.path() +
                              "\" failed: Connection refused\n"
                              "bank: database: Is the server running locally and accepting "
                              "connections on that socket?";
  ProcessResult r = run_bank(dir, {"--database", conninfo}, "1\n");
  EXPECT_EQ(r.output, kMainMenu + kLoadFailed + "文件打开错误!\n");
  EXPECT_EQ(r.errors, kWaitNotice + refused + "\n");
  r = run_bank(dir, {"--database", conninfo, "--export", "out.txt"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.errors, refused + "; nothing exported\n");
}

// A password that is a word of the message would be spelt by the stars that
// stood for it ("connec******** to server"): the message is not shown.
TEST(DatabaseMessages, AMessageThatHoldsThePasswordIsReplacedWhole) {
  TempDir dir;
  RefusingSocket refusing(dir.path());
  ASSERT_TRUE(refusing.bound());
  // At once: each waits out the screen's deadline.
  const std::vector<std::string> passwords = {"tion", "refused", "connection"};
  std::vector<std::future<ProcessResult>> runs;
  for (const std::string& password : passwords) {
    runs.push_back(std::async(std::launch::async, [&dir, password] {
      return run_bank(
          dir, {"--database", "host=" + dir.path() + " password=" + password + " dbname=bank"},
          "1\n");
    }));
  }
  for (std::size_t i = 0; i < passwords.size(); ++i) {
    ProcessResult r = runs[i].get();
    EXPECT_EQ(r.output, kMainMenu + kLoadFailed + "文件打开错误!\n");
    EXPECT_EQ(r.errors, kWaitNotice +
                            "bank: database: connection failed (the message contains a password "
                            "and is not shown)\n")
        << passwords[i];
  }
}

TEST(DatabaseMessages, AServersMessageThatHoldsThePasswordIsReplacedWhole) {
  BANK_REQUIRE_POSTGRES();
  TestSchema schema;
  schema.load("1001 " + hashed("pw") + " Zhang 11 100\r\n");
  const std::string role = schema.name() + "_clerk";
  schema.sql("CREATE ROLE " + role + " LOGIN");
  schema.sql("GRANT USAGE ON SCHEMA " + schema.name() + " TO " + role);
  TempDir dir;
  // The private clusters let this role in without asking for the password.
  ProcessResult r = run_bank(
      dir, {"--database", schema.conninfo() + " user=" + role + " password=denied"}, "1\n");
  EXPECT_EQ(r.output, kMainMenu + kLoadFailed + "文件打开错误!\n");
  EXPECT_EQ(r.errors,
            "bank: database: the server refused a statement (the message contains a password and "
            "is not shown)\n");
  schema.sql("DROP OWNED BY " + role);
  schema.sql("DROP ROLE " + role);
}

}  // namespace
}  // namespace bank::testing
