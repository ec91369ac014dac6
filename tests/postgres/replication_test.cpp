// SPDX-License-Identifier: MIT
// The built program on a replicated server, as a bank's administrator runs
// it: a primary and two standbys, synchronous (ANY 1), each test on a trio
// of its own (support/replicated_cluster.h). A deposit whose balance a
// console printed is on a standby, so the loss of the primary's machine
// loses none; a connection string whose first host is a standby lands on
// the primary; a server restarted between two screens is not seen.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support/child_process.h"
#include "support/dialogue_fixture.h"
#include "support/figures.h"
#include "support/hashes.h"
#include "support/process.h"
#include "support/replicated_cluster.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace bank::testing {
namespace {

using namespace std::chrono_literals;

const std::string kAskAmount = "请输入存款金额：";

class Replication : public ::testing::Test {
 protected:
  void SetUp() override {
    BANK_REQUIRE_REPLICATED_CLUSTER();
    const auto started = std::chrono::steady_clock::now();
    cluster = std::make_unique<ReplicatedCluster>();
    ready_in = seconds_since(started);
    write_file(dir.file("accounts.txt"), "me " + hashed("pw") + " Zhang 11 100\r\n");
    ProcessResult r = run_bank({"--database", cluster->conninfo(), "--import", "accounts.txt"});
    ASSERT_EQ(r.exit_status, 0) << r.errors;
  }
  ProcessResult run_bank(const std::vector<std::string>& args, const std::string& input = "") {
    ProcessOptions options;
    options.args = args;
    options.capture_errors = true;
    options.timeout = 60s;
    return run_process(BANK_BINARY, dir.path(), input, options);
  }
  // The balance of "me" as `server` holds it; -1 where it holds none.
  std::int64_t balance(int server) {
    Reply reply = cluster->sql(
        server, "SELECT yue::bigint FROM yonghu WHERE zhanghu = convert_to('me', 'UTF8')");
    return reply.ok() && reply.rows() == 1 ? reply.int64(0, 0) : -1;
  }
  // A console on every server of the trio, logged in as "me".
  std::unique_ptr<ChildProcess> logged_in_console() {
    auto console =
        std::make_unique<ChildProcess>(BANK_BINARY, dir.path(), std::nullopt,
                                       std::vector<std::string>{"--database", cluster->conninfo()});
    console->send(login("me", "pw"));
    EXPECT_TRUE(console->read_until("登录成功\n" + kFunctionMenu, 30s)) << console->output();
    return console;
  }

  TempDir dir;
  std::unique_ptr<ReplicatedCluster> cluster;
  std::string ready_in;
};

// With s2 down, s1 alone can acknowledge a commit: while it is frozen the
// deposit's screen waits, and once it has answered, the primary's machine
// may die at once and s1, promoted, holds the balance that was printed.
TEST_F(Replication, ADepositWhoseBalanceWasPrintedIsOnAStandby) {
  cluster->stop(2);
  auto console = logged_in_console();
  console->send("2\n5\n");
  ASSERT_TRUE(console->read_until(kAskAmount + "105\n" + kFunctionMenu, 30s)) << console->output();
  cluster->freeze(1);
  console->send("2\n7\n");
  EXPECT_FALSE(console->read_until("112\n", 1s)) << "acknowledged with no standby";
  cluster->thaw(1);
  ASSERT_TRUE(console->read_until(kAskAmount + "112\n" + kFunctionMenu, 30s)) << console->output();
  const auto lost = std::chrono::steady_clock::now();
  cluster->kill(0);
  cluster->promote(1);
  EXPECT_EQ(cluster->primary(), 1);
  EXPECT_EQ(balance(1), 112);
  report_figure("PostgreSQL, replicated: a trio of its own for the test ready in " + ready_in +
                "; the primary killed and s1 promoted in " + seconds_since(lost) +
                ", with the deposit that was acknowledged");
}

// After a failover, the standby left re-pointed at the new primary: a
// console started then lands on s1 past the dead s0, and its deposit waits
// for s2 as it waited for a standby before.
TEST_F(Replication, TheStandbyLeftFollowsTheNewPrimaryAndAcknowledgesItsCommits) {
  cluster->kill(0);
  cluster->promote(1);
  cluster->follow(2, 1);
  ASSERT_TRUE(cluster->wait_for_standbys(1, 1));
  auto console = logged_in_console();
  console->send("2\n5\n");
  ASSERT_TRUE(console->read_until(kAskAmount + "105\n" + kFunctionMenu, 30s)) << console->output();
  cluster->freeze(2);
  console->send("2\n7\n");
  EXPECT_FALSE(console->read_until("112\n", 1s)) << "acknowledged with no standby";
  cluster->thaw(2);
  ASSERT_TRUE(console->read_until(kAskAmount + "112\n" + kFunctionMenu, 30s)) << console->output();
  EXPECT_EQ(balance(1), 112);
}

// libpq tries the hosts in turn and keeps the first that takes writes,
// whichever form the connection string has.
TEST_F(Replication, AConnectionStringWhoseFirstHostIsAStandbyLandsOnThePrimary) {
  const struct {
    const char* form;
    std::string conninfo;
  } cases[] = {
      {"key=value, read-write", cluster->conninfo({1, 2, 0}, "read-write")},
      {"key=value, primary", cluster->conninfo({2, 1, 0}, "primary")},
      {"URI, read-write", cluster->uri({1, 0, 2}, "read-write")},
  };
  int deposits = 0;
  for (const auto& c : cases) {
    ++deposits;
    ProcessResult r = run_bank({"--database", c.conninfo}, login("me", "pw") + "2\n1\n0\n0\n");
    EXPECT_EQ(r.output, logged_in() + kAskAmount + std::to_string(100 + deposits) + "\n" +
                            kFunctionMenu + kMainMenu)
        << c.form;
    EXPECT_EQ(r.errors, "") << c.form;
    EXPECT_EQ(r.exit_status, 0) << c.form;
  }
  EXPECT_EQ(balance(0), 100 + deposits);
}

// A console logged in, a server restarted, and the console's next deposit:
// its screen finds the connection broken, makes another and goes on; a
// standby restarted leaves the other to acknowledge.
TEST_F(Replication, AServerRestartedBetweenTwoScreensIsNotSeen) {
  const struct {
    int server;
    const char* mode;
  } cases[] = {{0, "fast"}, {0, "immediate"}, {1, "immediate"}, {2, "fast"}};
  int yue = 100;
  for (const auto& c : cases) {
    auto console = logged_in_console();
    console->send("2\n1\n");
    ASSERT_TRUE(console->read_until(kAskAmount + std::to_string(++yue) + "\n", 30s));
    cluster->restart(c.server, c.mode);
    console->send("2\n1\n0\n0\n");
    console->close_input();
    const ChildProcess::Ended ended = console->wait();
    EXPECT_EQ(console->output(), logged_in() + kAskAmount + std::to_string(yue) + "\n" +
                                     kFunctionMenu + kAskAmount + std::to_string(yue + 1) + "\n" +
                                     kFunctionMenu + kMainMenu)
        << "s" << c.server << " restarted (" << c.mode << ")";
    EXPECT_EQ(ended.exit_status, 0);
    ++yue;
    ASSERT_TRUE(cluster->wait_for_standbys(0, 2));
  }
  EXPECT_EQ(balance(0), yue);
}

}  // namespace
}  // namespace bank::testing
