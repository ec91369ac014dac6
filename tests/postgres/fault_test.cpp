// SPDX-License-Identifier: MIT
// The server stopped (pg_ctl stop -m immediate) before, during and after a
// change, and restarted within the screen's deadline or not, a backend
// ended (pg_terminate_backend) in the middle of a session and of a change, a
// commit whose answer never comes, and a server that answers nothing: the
// screen goes on where the server is back in time, else the console says
// its line, and the database holds the change or does not, never half of it
// nor twice. All on the real server: the cluster "faults", which these tests
// alone use, one at a time. The steps inside a change are reached through
// the store's own edit, which runs inside the transaction.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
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

// A server that stays down: the screen waits for it to its deadline (here
// 3 s), then fails as it would at once on the file.
TEST_F(ServerFault, StoppedBeforeAChangeAndNotBackTheScreenCannotOpenTheAccounts) {
  PostgresStore::Options options;
  options.screen_time = std::chrono::milliseconds(3000);
  PostgresStore store(schema->conninfo(), options);
  auto stopped = std::chrono::steady_clock::now();
  // Before the choice of the deposit, after the login.
  before_line = [&](std::size_t line) {
    if (line != 3) return;
    stop();
    stopped = std::chrono::steady_clock::now();
  };
  Dialogue d = deposit(store);
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(2000));
  EXPECT_EQ(d.output, logged_in() + kLoadFailed + kAskAmount + "文件打开错误!\n");
  EXPECT_EQ(d.errors.rfind("bank: database: ", 0), 0u) << d.errors;
  EXPECT_EQ(after_restart(), accounts(100));
}

TEST_F(ServerFault, StoppedBetweenTheLockedReadAndTheCommitAndNotBackTheChangeIsNotMade) {
  PostgresStore::Options options;
  options.screen_time = std::chrono::milliseconds(3000);
  PostgresStore postgres(schema->conninfo(), options);
  HookedStore store(postgres);
  store.after_edit = [&] {
    if (server->postmaster_pid(Cluster::faults)) stop();
  };
  Dialogue d = deposit(store);
  EXPECT_EQ(d.output, logged_in() + kAskAmount + "文件无法关闭!\n");
  EXPECT_EQ(d.errors.rfind("bank: database: ", 0), 0u) << d.errors;
  EXPECT_EQ(d.errors.find("nonetheless"), std::string::npos) << d.errors;
  EXPECT_EQ(after_restart(), accounts(100));
}

// A restart within the screen's deadline is not seen: the screen that found
// the server down waits for it, and its change, broken off at any step
// before its COMMIT, is run again from the start on the new connection,
// once. Before, each of these screens failed.
TEST_F(ServerFault, StoppedAndStartedAgainDuringAScreenTheScreenGoesOn) {
  const struct {
    const char* when;
    bool before_screen;  // else between the locked read and the write
  } cases[] = {{"before the deposit's screen", true}, {"inside the change", false}};
  int yue = 100;
  for (const auto& c : cases) {
    PostgresStore postgres(schema->conninfo());
    HookedStore store(postgres);
    std::thread restarting;
    auto stop_and_start_later = [&] {
      stop();
      restarting = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        server->restart(Cluster::faults);
      });
    };
    const auto started = std::chrono::steady_clock::now();
    before_line = [&](std::size_t line) {
      if (line == 3 && c.before_screen) stop_and_start_later();
    };
    store.after_edit = [&] {
      if (!c.before_screen && !restarting.joinable()) stop_and_start_later();
    };
    Dialogue d = deposit(store);
    restarting.join();
    yue += 5;
    EXPECT_EQ(d.output,
              logged_in() + kAskAmount + std::to_string(yue) + "\n" + kFunctionMenu + kMainMenu)
        << c.when;
    EXPECT_EQ(d.errors, "") << c.when;
    schema->reconnect();
    EXPECT_EQ(schema->dump(), accounts(yue)) << c.when;
    report_figure("PostgreSQL, the server stopped " + std::string(c.when) +
                  " and started again 2 s later: the session went on, the deposit made once, in " +
                  seconds_since(started));
  }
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

// Ended by its administrator (57P01 admin_shutdown) between the locked read
// and the write, the backend takes its transaction with it; the change is
// run again on a new connection and made once. Before, the screen failed.
TEST_F(ServerFault, ABackendEndedInTheMiddleOfAChangeIsRunAgainOnANewOne) {
  PostgresStore postgres(schema->conninfo());
  HookedStore store(postgres);
  int ended = 0;
  store.after_edit = [&] {
    if (ended == 0) terminate(ended = postgres.backend_pid());
  };
  Dialogue d = deposit(store);
  EXPECT_EQ(d.output, logged_in() + kAskAmount + "105\n" + kFunctionMenu + kMainMenu);
  EXPECT_EQ(d.errors, "");
  EXPECT_NE(postgres.backend_pid(), ended);
  EXPECT_EQ(schema->dump(), accounts(105));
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
// each attempt to connect ends at the connect timeout (here 2 s) and is made
// again, and the screen fails at its deadline (here 5 s) with what the last
// attempt met.
TEST_F(ServerFault, AServerThatLetsNoConnectionInFailsTheScreenAtItsDeadline) {
  freeze();
  PostgresStore::Options options;
  options.screen_time = std::chrono::milliseconds(5000);
  PostgresStore store(schema->conninfo() + " connect_timeout=2", options);
  const auto started = std::chrono::steady_clock::now();
  Dialogue d = run_dialogue("2\n1001\n", store);
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string took_text = seconds_since(started);
  thaw();
  EXPECT_EQ(d.output, kMainMenu + kLoadFailed + "文件打开错误!\n");
  EXPECT_NE(d.errors.find("timeout expired"), std::string::npos) << d.errors;
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::milliseconds(7000));
  report_figure(
      "PostgreSQL, a server that answers no connection: the registration screen "
      "failed after " +
      took_text + " (connect timeout 2 s, tried again to the deadline of 5 s)");
}

// The server stops answering in the middle of a session (every process of it
// frozen, as a machine that hangs or a network cut): the deposit's screen
// fails within its deadline of 30 s, its check waiting it out and its change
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
  EXPECT_EQ(d.errors, "bank: database: no answer from the server within 30 s\n");
  EXPECT_LT(took, std::chrono::seconds(32));
  report_figure(
      "PostgreSQL, the server frozen in the middle of a session: the deposit's screen "
      "failed after " +
      took_text + " (deadline 30 s)");
  EXPECT_EQ(after_restart(), accounts(100));
}

}  // namespace
}  // namespace bank::testing
