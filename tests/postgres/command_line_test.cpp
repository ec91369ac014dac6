// SPDX-License-Identifier: MIT
// The built program's command line with --database: --init on a missing, an
// existing and a forbidden table; a connection string that libpq cannot read,
// refused at the start with nothing of it shown; and the spellings of the
// options' values.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "store/postgres/conninfo_check.h"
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

// The real libpq's reasons, and strings that it reads.
TEST(UnreadableConnInfo, IsFoundByLibpqItself) {
  struct Case {
    const char* conninfo;
    const char* line;  // empty: readable
  } cases[] = {
      {"host=db dbname=bank password=Secret123", ""},
      {"postgresql://teller:Secret123@db/bank?sslmode=require", ""},
      {"", ""},
      {"password=Secret123 nonsense", "missing \"=\" after in connection info string"},
      {"password:Secret123 dbname=bank", "missing \"=\" after in connection info string"},
      {"password='Secret123", "unterminated quoted string in connection info string"},
      {"Secret123=x", "invalid connection option"},
      {"postgresql://teller:Secret123@[::1/bank",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI"},
      {"postgresql://teller:Secret%zz123@db/bank", "invalid percent-encoded token"},
      {"postgresql://db/bank?password=Secret123&Secret=1", "invalid URI query parameter"},
  };
  for (const Case& c : cases) {
    Status s = check_conninfo(c.conninfo);
    if (!*c.line) {
      EXPECT_TRUE(s.is_ok()) << c.conninfo << ": " << s.message();
      continue;
    }
    EXPECT_EQ(s.message(),
              std::string("database: the connection string cannot be read (") + c.line + ")")
        << c.conninfo;
  }
}

// Found at the start, before the menu, and whatever was asked: usage status
// 2, the reason, and no part of the string, in which libpq might have found
// the password where the masking did not.
TEST(UnreadableConnInfo, IsRefusedAtTheStartWithoutItsText) {
  const std::vector<std::string> commands[] = {
      {}, {"--init"}, {"--import", "in.txt"}, {"--export", "out.txt"}};
  const std::string conninfos[] = {
      "password=Secret123 nonsense",
      "password:Secret123 dbname=bank",
      "postgresql://teller:Secret123@[::1/bank",
  };
  for (const std::string& conninfo : conninfos) {
    for (const std::vector<std::string>& command : commands) {
      TempDir dir;
      write_file(dir.file("in.txt"), "1001 pw A 11 0\r\n");
      std::vector<std::string> args = {"--database", conninfo};
      args.insert(args.end(), command.begin(), command.end());
      ProcessResult r = run_bank(dir, args, "2\n1001\npw\nA\n11\n0\n0\n");
      const std::string shown = conninfo + (command.empty() ? "" : " " + command[0]);
      EXPECT_EQ(r.exit_status, 2) << shown;
      EXPECT_EQ(r.output, "") << shown;
      EXPECT_EQ(r.errors.rfind("bank: database: the connection string cannot be read", 0), 0u)
          << shown << ": " << r.errors;
      EXPECT_EQ(r.errors.find("Secret123"), std::string::npos) << shown << ": " << r.errors;
      EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.txt"}) << shown;
    }
  }
}

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BANK_REQUIRE_POSTGRES();
    schema = std::make_unique<TestSchema>();
  }
  void TearDown() override {
    for (const std::string& role : roles) {
      schema->sql("REVOKE ALL ON ALL TABLES IN SCHEMA " + schema->name() + " FROM " + role);
      schema->sql("REVOKE ALL ON SCHEMA " + schema->name() + " FROM " + role);
      schema->sql("DROP ROLE " + role);
    }
  }
  // A role of this test's own (roles belong to the whole cluster), which may
  // use the schema and create nothing in it; the connection string that
  // logs in as it.
  std::string role_conninfo(const std::string& suffix) {
    const std::string role = schema->name() + "_" + suffix;
    schema->sql("CREATE ROLE " + role + " LOGIN");
    schema->sql("GRANT USAGE ON SCHEMA " + schema->name() + " TO " + role);
    roles.push_back(role);
    std::string conninfo = schema->conninfo();
    conninfo.replace(conninfo.find("user=bank_test"), 14, "user=" + role);
    return conninfo;
  }
  bool has_index() {
    Reply r = schema->sql("SELECT count(*) FROM pg_indexes WHERE schemaname = '" + schema->name() +
                          "' AND indexname = 'yonghu_zhanghu_seq'");
    return r.ok() && r.rows() == 1 && r.int64(0, 0) == 1;
  }

  std::unique_ptr<TestSchema> schema;
  std::vector<std::string> roles;
  TempDir dir;
};

const std::string kCreated =
    "bank: database: tables yonghu and yonghu_commits created\n"
    "bank: database: the tellers need SELECT, INSERT, UPDATE, DELETE on yonghu and SELECT, "
    "INSERT, DELETE on yonghu_commits\n";
const std::string kExists = "bank: database: table yonghu exists already; left as it is\n";
const std::string kCommitsAdded =
    "bank: database: table yonghu_commits created\n"
    "bank: database: the tellers need SELECT, INSERT, DELETE on yonghu_commits\n";

// The administrator's setup as the README gives it: --init, GRANT, and a
// teller who may create nothing registers, logs in and deposits, each change
// with its token.
TEST_F(InitTest, AMissingTableIsCreatedAndATellerCanUseIt) {
  ProcessResult r = run_bank(dir, {"--database", schema->conninfo(), "--init"}, "2\n");
  EXPECT_EQ(r.errors, kCreated);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_TRUE(schema->table_exists());
  EXPECT_TRUE(has_index());
  EXPECT_EQ(schema->dump(), "");
  const std::string teller = role_conninfo("teller");
  schema->sql("GRANT SELECT, INSERT, UPDATE, DELETE ON yonghu TO " + schema->name() + "_teller");
  schema->sql("GRANT SELECT, INSERT, DELETE ON yonghu_commits TO " + schema->name() + "_teller");
  r = run_bank(dir, {"--database", teller},
               "2\n1001\nsecret\nZhang\n11\n0\n1\n1001\nsecret\n2\n50\n0\n0\n");
  EXPECT_EQ(r.output, kMainMenu + kRegistrationRequests + "注册成功!\n" + kRegisterAgain +
                          kMainMenu + kLoginRequests + "登录成功\n" + kFunctionMenu +
                          "请输入存款金额：50\n" + kFunctionMenu + kMainMenu);
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(r.exit_status, 0);
  const std::string dump = schema->dump();
  EXPECT_EQ(dump.substr(0, 8), "1001 $y$") << dump;
  EXPECT_EQ(dump.substr(dump.size() - 14), " Zhang 11 50\r\n") << dump;
  EXPECT_TRUE(dir.entries().empty());
  EXPECT_EQ(schema->sql("SELECT count(*) FROM yonghu_commits").int64(0, 0), 2);
}

// A table of an older version, which has no yonghu_commits: --init adds it
// and says so, and leaves the accounts as they are. Before it, a teller's
// changes go without their tokens, and the console says so once.
TEST_F(InitTest, AnOlderTableGetsTheTokensTable) {
  schema->load("1001 " + hashed("pw") + " A 11 5\r\n");
  schema->sql("DROP TABLE yonghu_commits");
  const std::string teller = role_conninfo("teller");
  schema->sql("GRANT SELECT, INSERT, UPDATE, DELETE ON yonghu TO " + schema->name() + "_teller");
  const std::string deposits = "1\n1001\npw\n2\n5\n2\n5\n0\n0\n";
  ProcessResult r = run_bank(dir, {"--database", teller}, deposits);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("请输入存款金额：15\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.errors,
            "bank: database: relation \"yonghu_commits\" does not exist: the changes go without "
            "their tokens in yonghu_commits, and one whose COMMIT is not answered cannot be found "
            "made or not (bank --init adds the table; the tellers need SELECT, INSERT, DELETE on "
            "it)\n");
  r = run_bank(dir, {"--database", schema->conninfo(), "--init"});
  EXPECT_EQ(r.errors, kExists + kCommitsAdded);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(schema->dump(), "1001 " + hashed("pw") + " A 11 15\r\n");
  schema->sql("GRANT SELECT, INSERT, DELETE ON yonghu_commits TO " + schema->name() + "_teller");
  r = run_bank(dir, {"--database", teller}, deposits);
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(schema->sql("SELECT count(*) FROM yonghu_commits").int64(0, 0), 2);
  r = run_bank(dir, {"--database", schema->conninfo(), "--init"});
  EXPECT_EQ(r.errors, kExists);
  EXPECT_EQ(r.exit_status, 1);
}

TEST_F(InitTest, AnExistingTableIsLeftAsItIs) {
  schema->load("1001 pw A 11 5\r\n");
  ProcessResult r = run_bank(dir, {"--database=" + schema->conninfo(), "--init"});
  EXPECT_EQ(r.errors, kExists);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(schema->dump(), "1001 pw A 11 5\r\n");
  // An empty one too, or one of another shape: nothing is made over it.
  schema->drop_table();
  schema->sql("CREATE TABLE yonghu (other text)");
  r = run_bank(dir, {"--init", "--database", schema->conninfo()});
  EXPECT_EQ(r.errors, kExists);
  EXPECT_EQ(r.exit_status, 1);
  Reply columns =
      schema->sql("SELECT count(*) FROM information_schema.columns WHERE table_schema = '" +
                  schema->name() + "' AND table_name = 'yonghu'");
  EXPECT_EQ(columns.int64(0, 0), 1);
}

TEST_F(InitTest, ARoleThatMayNotCreateIsToldWhyAndNothingIsMade) {
  ProcessResult r = run_bank(dir, {"--database", role_conninfo("reader"), "--init"});
  EXPECT_EQ(r.errors, "bank: database: permission denied for schema " + schema->name() +
                          "; nothing created\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_FALSE(schema->table_exists());
}

// Another session creates the table between --init's look and its own
// CREATE: the table is the other's, and is said to exist; only the table of
// the tokens, which the other made none of, is added.
TEST_F(InitTest, ATableMadeMeanwhileByAnotherSessionIsLeftToIt) {
  std::string why;
  const TestServer* server = TestServer::get(&why);
  Connection other(Connection::Settings{server->conninfo(Cluster::shared, schema->name()), "UTF8",
                                        std::nullopt});
  ASSERT_TRUE(other.open().is_ok());
  ASSERT_TRUE(other.run("BEGIN", std::nullopt).ok());
  ASSERT_TRUE(other.run("CREATE TABLE yonghu (other text)", std::nullopt).ok());
  ProcessOptions options;
  options.args = {"--database", schema->conninfo(), "--init"};
  options.capture_errors = true;
  options.timeout = 60s;
  auto started = std::async(std::launch::async,
                            [&] { return run_process(BANK_BINARY, dir.path(), "", options); });
  // Until its CREATE waits for the other session's.
  bool waiting = false;
  for (int i = 0; i < 600 && !waiting; ++i) {
    Reply r = schema->sql(
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'bank' AND "
        "wait_event_type = 'Lock' AND query LIKE 'CREATE TABLE%'");
    waiting = r.ok() && r.rows() == 1 && r.int64(0, 0) == 1;
    if (!waiting) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(waiting);
  ASSERT_TRUE(other.run("COMMIT", std::nullopt).ok());
  ProcessResult r = started.get();
  EXPECT_EQ(r.errors, kExists + kCommitsAdded);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_FALSE(has_index());
}

// --database=VALUE: the password in the process list is the value's, inside
// the argument.
TEST_F(InitTest, APasswordAfterAnEqualsSignIsNotInTheProcessList) {
  const std::string conninfo = schema->conninfo() + " password=Secret123";
  ChildProcess console(BANK_BINARY, dir.path(), std::nullopt, {"--database=" + conninfo});
  ASSERT_TRUE(console.read_until("请输入操作（0-2）；", 30s));
  std::ifstream in("/proc/" + std::to_string(console.pid()) + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(cmdline.find("Secret123"), std::string::npos);
  EXPECT_NE(
      cmdline.find(std::string("\0--database=", 12) + schema->conninfo() + " password=*********"),
      std::string::npos)
      << cmdline;
  console.send("0\n");
  console.close_input();
  EXPECT_EQ(console.wait().exit_status, 0);
}

// The values' other spellings: after '=', and a file's name that begins with
// '-' after "--".
TEST_F(InitTest, AValueMayFollowAnEqualsSignOrADoubleDash) {
  write_file(dir.file("-in.txt"), "1001 pw A 11 5\r\n");
  ProcessResult r = run_bank(dir, {"--import=-in.txt", "--database=" + schema->conninfo()});
  EXPECT_EQ(r.errors, "bank: database: 1 record imported from -in.txt\n");
  EXPECT_EQ(r.exit_status, 0);
  r = run_bank(dir, {"--database", schema->conninfo(), "--export", "--", "-out.txt"});
  EXPECT_EQ(r.errors, "bank: database: 1 record exported to -out.txt\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(read_file(dir.file("-out.txt")), "1001 pw A 11 5\r\n");
}

}  // namespace
}  // namespace bank::testing
