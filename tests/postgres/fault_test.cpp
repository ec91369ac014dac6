// SPDX-License-Identifier: MIT
// The server stopped (pg_ctl stop -m immediate) before, during and after a
// change, a backend ended (pg_terminate_backend) in the middle of a session
// and of a change, a commit whose answer never comes, and a server that
// answers nothing: the console says its line, and the database holds the
// change or does not, never half of it. All on the real server: the cluster
// "faults", which these tests alone use, one at a time. The steps inside a
// change are reached through the store's own edit, which runs inside the
// transaction.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "store/postgres/postgres_store.h"
#include "support/dialogue_fixture.h"
#include "support/figures.h"
#include "support/hooked_store.h"
#include "support/postgres_server.h"

namespace bank::testing {
namespace {

const std::string kAskAmount = "请输入存款金额：";

class ServerFault : public ::testing::Test {
 protected:
  void SetUp() override {
    BANK_REQUIRE_POSTGRES();
    std::string why;
    server = TestServer::get(&why);
    if (!server->postmaster_pid(Cluster::faults)) server->restart(Cluster::faults);
    schema = std::make_unique<TestSchema>(Cluster::faults);
    hash = hashed("pw");
    schema->load(accounts(100));
  }
  void TearDown() override {
    if (!server) return;
    thaw();
    if (!server->postmaster_pid(Cluster::faults)) server->restart(Cluster::faults);
    if (schema) schema->reconnect();
  }
  std::string accounts(int yue) const {
    return "me " + hash + " Zhang 11 " + std::to_string(yue) + "\r\nother x Li 22 9\r\n";
  }
  // Logs in as "me", deposits 5 and leaves, on `store`.
  Dialogue deposit(AccountStore& store) {
    return run_dialogue(login("me", "pw") + "2\n5\n0\n0\n", store, false, before_line);
  }
  void stop() { ASSERT_EQ(server->pg_ctl(Cluster::faults, "stop -m immediate -w"), 0); }
  // The accounts as they are once the server runs again.
  std::string after_restart() {
    if (!server->postmaster_pid(Cluster::faults)) server->restart(Cluster::faults);
    schema->reconnect();
    return schema->dump();
  }
  void terminate(int backend) {
    schema->sql("SELECT pg_terminate_backend(" + std::to_string(backend) + ", 10000)");
  }
  // Freezes the server and every process of it, as a machine that stopped.
  void freeze() {
    frozen.push_back(server->postmaster_pid(Cluster::faults));
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string pid, name, state;
      int parent = 0;
      if (stat >> pid >> name >> state >> parent && parent == frozen.front()) {
        frozen.push_back(std::stoi(pid));
      }
    }
    for (int pid : frozen) ::kill(pid, SIGSTOP);
  }
  void thaw() {
    for (int pid : frozen) ::kill(pid, SIGCONT);
    frozen.clear();
  }

  const TestServer* server = nullptr;
  std::unique_ptr<TestSchema> schema;
  std::string hash;
  std::function<void(std::size_t)> before_line;
  std::vector<int> frozen;
};

TEST_F(ServerFault, StoppedBeforeAChangeTheScreenCannotOpenTheAccounts) {
  PostgresStore store(schema->conninfo());
  // Before the choice of the deposit, after the login.
  before_line = [&](std::size_t line) {
    if (line == 3) stop();
  };
  Dialogue d = deposit(store);
  EXPECT_EQ(d.output, logged_in() + kLoadFailed + kAskAmount + "文件打开错误!\n");
  EXPECT_EQ(d.errors.rfind("bank: database: ", 0), 0u) << d.errors;
  EXPECT_EQ(after_restart(), accounts(100));
}

TEST_F(ServerFault, StoppedBetweenTheLockedReadAndTheCommitTheChangeIsNotMade) {
  PostgresStore postgres(schema->conninfo());
  HookedStore store(postgres);
  store.after_edit = [&] { stop(); };
  Dialogue d = deposit(store);
  EXPECT_EQ(d.output, logged_in() + kAskAmount + "文件无法关闭!\n");
  EXPECT_EQ(d.errors.rfind("bank: database: ", 0), 0u) << d.errors;
  EXPECT_EQ(d.errors.find("nonetheless"), std::string::npos) << d.errors;
  EXPECT_EQ(after_restart(), accounts(100));
}

TEST_F(ServerFault, StoppedAfterTheChangeTheChangeStands) {
  PostgresStore postgres(schema->conninfo());
  HookedStore store(postgres);
  store.after_change = [&] { stop(); };
  Dialogue d = deposit(store);
  // The function menu after the deposit, then its 0 and the main menu's.
  EXPECT_EQ(d.output, logged_in() + kAskAmount + "105\n" + kFunctionMenu + kMainMenu);
  EXPECT_EQ(after_restart(), accounts(105));
}

TEST_F(ServerFault, ABackendEndedBetweenTwoScreensIsReplacedUnseen) {
  PostgresStore store(schema->conninfo());
  before_line = [&](std::size_t line) {
    if (line == 3) terminate(store.backend_pid());
  };
  const int first = store.backend_pid();
  Dialogue d = deposit(store);
  EXPECT_EQ(d.output, logged_in() + kAskAmount + "105\n" + kFunctionMenu + kMainMenu);
  EXPECT_EQ(d.errors, "");
  EXPECT_NE(store.backend_pid(), first);
  EXPECT_EQ(schema->dump(), accounts(105));
}

TEST_F(ServerFault, ABackendEndedInTheMiddleOfAChangeMakesNoneOfIt) {
  PostgresStore postgres(schema->conninfo());
  HookedStore store(postgres);
  store.after_edit = [&] { terminate(postgres.backend_pid()); };
  Dialogue d = deposit(store);
  EXPECT_EQ(d.output, logged_in() + kAskAmount + "文件无法关闭!\n");
  EXPECT_EQ(d.errors.rfind("bank: database: ", 0), 0u) << d.errors;
  EXPECT_EQ(schema->dump(), accounts(100));
}

// A COMMIT that the server received but never answered: here it waits for a
// synchronous standby that does not exist, as a commit on a primary whose
// standby went away does. The console cannot know whether the change was
// made, and says so; it was.
TEST_F(ServerFault, ACommitWhoseAnswerNeverCameMayStand) {
  schema->sql("ALTER SYSTEM SET synchronous_standby_names = 'nobody'");
  schema->sql("SELECT pg_reload_conf()");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  PostgresStore::Options options;
  options.screen_time = std::chrono::milliseconds(3000);
  PostgresStore postgres(schema->conninfo(), options);
  HookedStore store(postgres);
  int backend = 0;
  store.after_edit = [&] { backend = postgres.backend_pid(); };
  Dialogue d = deposit(store);
  EXPECT_EQ(d.output, logged_in() + kAskAmount + "文件无法关闭!\n");
  EXPECT_EQ(d.errors,
            "bank: database: no answer from the server within 3 s\n"
            "bank: database: the change may have been made nonetheless\n");
  // Ended, the backend stops waiting, and the commit it made stands.
  terminate(backend);
  schema->sql("ALTER SYSTEM RESET synchronous_standby_names");
  schema->sql("SELECT pg_reload_conf()");
  EXPECT_EQ(schema->dump(), accounts(105));
}

// The same COMMIT, waiting for the standby that does not exist, still runs
// when the change is tried again with its token: the second attempt's token
// waits for the first's transaction, and once a standby is no longer asked
// for and the first commits, it finds the change made: once.
TEST_F(ServerFault, AChangeTriedAgainWhileItsCommitStillRunsWaitsAndFindsItMade) {
  schema->sql("ALTER SYSTEM SET synchronous_standby_names = 'nobody'");
  schema->sql("SELECT pg_reload_conf()");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  PostgresStore::Options options;
  options.screen_time = std::chrono::milliseconds(3000);
  PostgresStore store(schema->conninfo(), options);
  int edits = 0;
  auto deposit = [&](const std::string& token) {
    return store.change(
        "me",
        [&](const std::optional<yonghu>& r) {
          ++edits;
          yonghu more = *r;
          more.yue += 5;
          return Edit::replace(more);
        },
        token);
  };
  const std::string token = PostgresStore::make_token();
  Outcome first = deposit(token);
  EXPECT_EQ(first.kind, Outcome::Kind::may_stand);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Connection admin(Connection::Settings{schema->conninfo(), "UTF8", std::nullopt});
    if (!admin.open().is_ok()) return;
    admin.run("ALTER SYSTEM RESET synchronous_standby_names", std::nullopt);
    admin.run("SELECT pg_reload_conf()", std::nullopt);
  });
  const auto started = std::chrono::steady_clock::now();
  Outcome again = deposit(token);
  const auto waited = std::chrono::steady_clock::now() - started;
  release.join();
  EXPECT_EQ(again.kind, Outcome::Kind::written) << again.cause.message();
  ASSERT_TRUE(again.written);
  EXPECT_EQ(again.written->yue, 105);
  EXPECT_EQ(edits, 1);
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_EQ(schema->dump(), accounts(105));
  report_figure(
      "PostgreSQL, a change tried again while its COMMIT waited for a standby: it waited " +
      seconds_since(started) + " for that COMMIT and found it made");
}

// A server that takes connections but answers none (its processes stopped):
// a screen fails within the connect timeout, 10 s.
TEST_F(ServerFault, AServerThatCannotBeReachedFailsTheScreenWithinTenSeconds) {
  freeze();
  PostgresStore store(schema->conninfo());
  const auto started = std::chrono::steady_clock::now();
  Dialogue d = run_dialogue("2\n1001\n", store);
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string took_text = seconds_since(started);
  thaw();
  EXPECT_EQ(d.output, kMainMenu + kLoadFailed + "文件打开错误!\n");
  EXPECT_NE(d.errors.find("timeout expired"), std::string::npos) << d.errors;
  EXPECT_LT(took, std::chrono::milliseconds(12000));
  report_figure(
      "PostgreSQL, a server that answers no connection: the registration screen "
      "failed after " +
      took_text + " (connect timeout 10 s)");
}

// The server stops answering in the middle of a session (every process of it
// frozen, as a machine that hangs or a network cut): the deposit's screen
// fails within its deadline of 25 s, its check waiting it out and its change
// sent nowhere, and nothing of it is made.
TEST_F(ServerFault, AServerThatStopsAnsweringFailsTheScreenWithinItsDeadline) {
  PostgresStore store(schema->conninfo());
  auto started = std::chrono::steady_clock::now();
  before_line = [&](std::size_t line) {
    if (line != 3) return;
    freeze();
    started = std::chrono::steady_clock::now();
  };
  Dialogue d = deposit(store);
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string took_text = seconds_since(started);
  thaw();
  EXPECT_EQ(d.output, logged_in() + kLoadFailed + kAskAmount + "文件打开错误!\n");
  EXPECT_EQ(d.errors, "bank: database: no answer from the server within 25 s\n");
  EXPECT_LT(took, std::chrono::seconds(27));
  report_figure(
      "PostgreSQL, the server frozen in the middle of a session: the deposit's screen "
      "failed after " +
      took_text + " (deadline 25 s)");
  EXPECT_EQ(after_restart(), accounts(100));
}

}  // namespace
}  // namespace bank::testing
