// SPDX-License-Identifier: MIT
// The built program on a replicated server, as a bank's administrator runs
// it: a primary and two standbys, synchronous (ANY 1), each test on a trio
// of its own (support/replicated_cluster.h). A deposit whose balance a
// console printed is on a standby, so the loss of the primary's machine
// loses none; a connection string whose first host is a standby, or one
// that does not answer, lands on the primary; a server restarted or lost
// between two screens or in the middle of one is not seen: consoles go on
// on the new primary, every deposit made once, the dialogue byte for byte
// what it is without the failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "support/child_process.h"
#include "support/dialogue_fixture.h"
#include "support/figures.h"
#include "support/hashes.h"
#include "support/process.h"
#include "support/replicated_cluster.h"
#include "support/socket_proxy.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace bank::testing {
namespace {

using namespace std::chrono_literals;

const std::string kAskAmount = "请输入存款金额：";
// What a screen says on standard error once it has waited a second for the
// server to let it in again.
const std::string kWaitNotice = "正在连接数据库……\n";

// Whether `text` is nothing but lines of the notice.
bool only_notices(const std::string& text) {
  for (std::size_t at = 0; at < text.size(); at += kWaitNotice.size()) {
    if (text.compare(at, kWaitNotice.size(), kWaitNotice) != 0) return false;
  }
  return true;
}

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
  ProcessResult run_bank(const std::vector<std::string>& args, const std::string& input = "",
                         const std::vector<std::string>* env = nullptr) {
    ProcessOptions options;
    options.args = args;
    options.capture_errors = true;
    options.timeout = 60s;
    options.env = env;
    return run_process(BANK_BINARY, dir.path(), input, options);
  }
  // The balance of `account` as `server` holds it; -1 where it holds none.
  std::int64_t balance(int server, const std::string& account = "me") {
    Reply reply =
        cluster->sql(server, "SELECT yue::bigint FROM yonghu WHERE zhanghu = convert_to('" +
                                 account + "', 'UTF8')");
    return reply.ok() && reply.rows() == 1 ? reply.int64(0, 0) : -1;
  }
  // Accounts of the password "pw" and the balance 0, added on the primary.
  void add_accounts(const std::vector<std::string>& accounts) {
    std::string values;
    for (const std::string& a : accounts) {
      values += (values.empty() ? "" : ", ") + std::string("(convert_to('") + a +
                "', 'UTF8'), convert_to('" + hashed("pw") +
                "', 'UTF8'), convert_to('X', 'UTF8'), convert_to('1', 'UTF8'), 0)";
    }
    cluster->sql(
        0, "INSERT INTO yonghu (zhanghu, mima, xingming, shenfenzheng, yue) VALUES " + values);
  }
  // A console on `conninfo` (every server of the trio unless told), logged
  // in as `account`, its standard error going to a file of its own.
  std::unique_ptr<ChildProcess> logged_in_console(const std::string& conninfo = {},
                                                  const std::string& account = "me") {
    const std::string errors = dir.file("errors-" + std::to_string(consoles++));
    auto console = std::make_unique<ChildProcess>(
        BANK_BINARY, dir.path(), std::nullopt,
        std::vector<std::string>{"--database", conninfo.empty() ? cluster->conninfo() : conninfo},
        errors);
    errors_of[console.get()] = errors;
    console->send(login(account, "pw"));
    EXPECT_TRUE(console->read_until("登录成功\n" + kFunctionMenu, 30s)) << console->output();
    return console;
  }
  std::string errors(const ChildProcess& console) { return read_file(errors_of[&console]); }
  // The loss of the primary's machine, and what a failover manager does
  // then: the standby that has received the most of the primary's log
  // (which holds every commit that was acknowledged) promoted, the other
  // re-pointed at it, `promoted_after` the loss. Returns the new primary.
  int fail_over(std::chrono::milliseconds promoted_after = 0ms) {
    cluster->kill(0);
    std::this_thread::sleep_for(promoted_after);
    const int next = cluster->received(1) >= cluster->received(2) ? 1 : 2;
    cluster->promote(next);
    cluster->follow(3 - next, next);
    EXPECT_TRUE(cluster->wait_for_standbys(next, 1));
    return next;
  }
  // The consoles' connection string with a proxy of the test's own before
  // the primary (then s1, s2), and nothing said of target_session_attrs,
  // which the program asks for itself.
  std::string through_proxy() {
    proxy = std::make_unique<SocketProxy>(proxy_dir.path(), cluster->socket_dir(0));
    return "host=" + proxy_dir.path() + "," + cluster->socket_dir(1) + "," +
           cluster->socket_dir(2) + " port=5432 user=bank_test dbname=postgres";
  }

  TempDir dir;
  TempDir proxy_dir;
  std::unique_ptr<SocketProxy> proxy;
  std::unique_ptr<ReplicatedCluster> cluster;
  std::string ready_in;
  int consoles = 0;
  std::map<const ChildProcess*, std::string> errors_of;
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
// whichever form the connection string has, a service file's too; where it
// says nothing of target_session_attrs, the program asks for read-write.
// Before, such a string landed on the standby, and the deposit failed.
TEST_F(Replication, AConnectionStringWhoseFirstHostIsAStandbyLandsOnThePrimary) {
  const struct {
    const char* form;
    std::string conninfo;
  } cases[] = {
      {"key=value, read-write", cluster->conninfo({1, 2, 0}, "read-write")},
      {"key=value, primary", cluster->conninfo({2, 1, 0}, "primary")},
      {"URI, read-write", cluster->uri({1, 0, 2}, "read-write")},
      // The program's own default.
      {"key=value, nothing said", cluster->conninfo({1, 2, 0}, "")},
      {"URI, nothing said", cluster->uri({2, 0, 1}, "")},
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
  // A service file that names the hosts, standbys first, and nothing of
  // target_session_attrs.
  std::string hosts;
  for (int server : {2, 1, 0}) hosts += (hosts.empty() ? "" : ",") + cluster->socket_dir(server);
  write_file(dir.file("pg_service.conf"),
             "[bank]\nhost=" + hosts + "\nport=5432\nuser=bank_test\ndbname=postgres\n");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("PGSERVICEFILE=" + dir.file("pg_service.conf"));
  ProcessResult r =
      run_bank({"--database", "service=bank"}, login("me", "pw") + "2\n1\n0\n0\n", &env);
  EXPECT_EQ(r.output, logged_in() + kAskAmount + std::to_string(100 + ++deposits) + "\n" +
                          kFunctionMenu + kMainMenu);
  EXPECT_EQ(r.errors, "");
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

// 16 consoles depositing 1 at a time, 8 on accounts of their own and 8 on
// one shared account, while the primary's machine is lost (its postmaster
// and every process of it killed) and a standby promoted 2 s later: every
// console goes on to its end, with no line of failure, and says at most that
// it waited;
// the balances it printed are the running sums in order; the table on the
// new primary holds exactly the deposits whose balances were printed, each
// once. Before, every console ended at the kill.
TEST_F(Replication, SixteenConsolesDepositingGoOnThroughTheLossOfThePrimary) {
  constexpr int kConsoles = 16, kOwn = 8, kBefore = 10, kAfter = 10;
  std::vector<std::string> accounts;
  for (int c = 0; c < kOwn; ++c) accounts.push_back("C" + std::to_string(c));
  accounts.push_back("S");
  add_accounts(accounts);
  // Nothing said of target_session_attrs: the program's default.
  const std::string conninfo = cluster->conninfo({0, 1, 2}, "");
  struct Run {
    std::string account;
    std::unique_ptr<ChildProcess> console;
    std::vector<int> balances;
    std::chrono::steady_clock::duration longest{};
    bool ended_early = false;
    ChildProcess::Ended ended;
  };
  std::vector<Run> runs(kConsoles);
  for (int c = 0; c < kConsoles; ++c) {
    runs[c].account = c < kOwn ? accounts[c] : "S";
    runs[c].console = logged_in_console(conninfo, runs[c].account);
  }
  std::atomic<int> ready{0};
  std::atomic<bool> failed_over{false};
  std::vector<std::thread> threads;
  for (Run& run : runs) {
    threads.emplace_back([&] {
      int after = 0;
      // Bounded: a console that stalls ends the test rather than hangs it.
      for (int i = 0; i < 5000 && after < kAfter; ++i) {
        if (failed_over) ++after;
        const auto sent = std::chrono::steady_clock::now();
        run.console->send("2\n1\n");
        if (!run.console->read_until(kFunctionMenu, 60s)) {
          run.ended_early = true;
          break;
        }
        run.longest = std::max(run.longest, std::chrono::steady_clock::now() - sent);
        const std::string& out = run.console->output();
        const std::size_t asked = out.rfind(kAskAmount);
        run.balances.push_back(std::atoi(out.c_str() + asked + kAskAmount.size()));
        if (run.balances.size() == kBefore) ++ready;
      }
      run.console->send("0\n0\n");
      run.console->close_input();
      run.ended = run.console->wait();
    });
  }
  for (int i = 0; i < 600 && ready < kConsoles; ++i) std::this_thread::sleep_for(50ms);
  // Promoted 2 s after the loss, as a failover manager takes its time to
  // find the primary gone.
  const auto lost = std::chrono::steady_clock::now();
  const int primary = fail_over(2s);
  const std::string failover_took = seconds_since(lost);
  failed_over = true;
  for (std::thread& t : threads) t.join();

  int deposits = 0, waited = 0;
  std::chrono::steady_clock::duration longest{};
  std::vector<int> shared;
  for (const Run& run : runs) {
    const std::string who = "console on " + run.account;
    EXPECT_FALSE(run.ended_early) << who << ": " << run.console->output();
    EXPECT_EQ(run.ended.exit_status, 0) << who;
    std::string expected = logged_in();
    for (int yue : run.balances)
      expected += kAskAmount + std::to_string(yue) + "\n" + kFunctionMenu;
    // Compared whole, shown from where they part.
    const std::string& out = run.console->output();
    const std::size_t parts = static_cast<std::size_t>(
        std::mismatch(out.begin(), out.begin() + std::min(out.size(), expected.size()),
                      expected.begin())
            .first -
        out.begin());
    EXPECT_TRUE(out == expected + kMainMenu)
        << who << ", from byte " << parts << ": " << out.substr(parts, 300);
    const std::string said = errors(*run.console);
    EXPECT_TRUE(only_notices(said)) << who << ": " << said;
    waited += said.empty() ? 0 : 1;
    deposits += static_cast<int>(run.balances.size());
    longest = std::max(longest, run.longest);
    if (run.account == "S") {
      // What one console printed rises; together, each balance once.
      EXPECT_TRUE(std::is_sorted(run.balances.begin(), run.balances.end())) << who;
      shared.insert(shared.end(), run.balances.begin(), run.balances.end());
    } else {
      for (std::size_t i = 0; i < run.balances.size(); ++i) {
        EXPECT_EQ(run.balances[i], static_cast<int>(i) + 1) << who;
      }
      EXPECT_EQ(balance(primary, run.account), static_cast<int>(run.balances.size())) << who;
    }
  }
  std::sort(shared.begin(), shared.end());
  for (std::size_t i = 0; i < shared.size(); ++i) {
    ASSERT_EQ(shared[i], static_cast<int>(i) + 1) << "the shared account's balances";
  }
  EXPECT_EQ(balance(primary, "S"), static_cast<int>(shared.size()));
  report_figure(
      "PostgreSQL, replicated: 16 consoles depositing (8 on one shared account) while the "
      "primary was killed and s" +
      std::to_string(primary) + " promoted (in " + failover_took + "): " +
      std::to_string(deposits) + " deposits acknowledged, the same in the table, each once; " +
      std::to_string(waited) + " consoles said that they waited, the longest deposit " +
      std::to_string(std::chrono::duration<double>(longest).count()).substr(0, 4) +
      " s; every console went on to its end");
}

// The primary's machine lost at each step of a deposit's transaction,
// through a proxy before the primary that kills it there: the deposit's
// screen goes on on the new primary, and the deposit is made exactly once,
// whether or not its COMMIT had reached the server, and where the commit
// was made and only its answer lost. The console's dialogue is byte for
// byte the dialogue without a failure.
struct LostStep {
  const char* test_name;
  const char* name;
  SocketProxy::At at;
  const char* statement;
};

void PrintTo(const LostStep& step, std::ostream* out) { *out << step.name; }

class LossOfThePrimary : public Replication, public ::testing::WithParamInterface<LostStep> {};

TEST_P(LossOfThePrimary, ADepositBrokenOffThereIsMadeExactlyOnce) {
  const LostStep& step = GetParam();
  auto console = logged_in_console(through_proxy());
  proxy->fault(step.at, step.statement, [&] { cluster->kill(0); });
  const auto started = std::chrono::steady_clock::now();
  console->send("2\n5\n");
  for (int i = 0; i < 600 && !proxy->struck(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(proxy->struck()) << console->output();
  const int primary = fail_over();
  ASSERT_TRUE(console->read_until(kAskAmount, 30s));
  console->send("1\n0\n0\n");
  console->close_input();
  EXPECT_EQ(console->wait().exit_status, 0);
  const std::string took = seconds_since(started);
  EXPECT_EQ(console->output(), logged_in() + kAskAmount + "105\n" + kFunctionMenu + "105\n" +
                                   kFunctionMenu + kMainMenu);
  EXPECT_TRUE(only_notices(errors(*console))) << errors(*console);
  EXPECT_EQ(balance(primary), 105);
  report_figure("PostgreSQL, replicated: the primary lost " + std::string(step.name) +
                ": the deposit made once on the new primary, its screen done in " + took);
}

const LostStep kLostSteps[] = {
    {"BeforeTheLockedRead", "before the locked read", SocketProxy::At::before_statement,
     "FOR UPDATE"},
    {"BetweenTheLockedReadAndTheWrite", "between the locked read and the write",
     SocketProxy::At::before_statement, "UPDATE yonghu SET"},
    {"BetweenTheWriteAndTheCommit", "between the write and the COMMIT",
     SocketProxy::At::before_statement, "COMMIT"},
    {"RightAfterTheCommitWasSent", "right after the COMMIT was sent",
     SocketProxy::At::after_statement, "COMMIT"},
    {"AtTheCommitsLostAnswer", "with the COMMIT made and only its answer lost",
     SocketProxy::At::at_answer, "COMMIT"},
};

std::string lost_step_name(const ::testing::TestParamInfo<LostStep>& info) {
  return info.param.test_name;
}

INSTANTIATE_TEST_SUITE_P(, LossOfThePrimary, ::testing::ValuesIn(kLostSteps), lost_step_name);

// A withdrawal broken off by the loss of the primary between its locked read
// (which found 100) and its write is run again on the new primary, where
// another console has taken 50 meanwhile: decided anew on the record as the
// new primary holds it, it is refused. The console's way to the new primary
// is held (a proxy before s1 lets no connection through) until the other
// console's withdrawal is made there.
TEST_F(Replication, AWithdrawalRunAgainAfterAFailoverSeesTheRecordAsTheNewPrimaryHoldsIt) {
  proxy = std::make_unique<SocketProxy>(proxy_dir.path(), cluster->socket_dir(0));
  TempDir standby_proxy_dir;
  SocketProxy standby_proxy(standby_proxy_dir.path(), cluster->socket_dir(1));
  const std::string conninfo = "host=" + proxy_dir.path() + "," + standby_proxy_dir.path() +
                               " port=5432 user=bank_test dbname=postgres";
  auto console = logged_in_console(conninfo);
  standby_proxy.hold();
  proxy->fault(SocketProxy::At::before_statement, "UPDATE yonghu SET", [&] { cluster->kill(0); });
  console->send("3\n80\n");
  for (int i = 0; i < 600 && !proxy->struck(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(proxy->struck()) << console->output();
  cluster->promote(1);
  cluster->follow(2, 1);
  ASSERT_TRUE(cluster->wait_for_standbys(1, 1));
  ProcessResult other =
      run_bank({"--database", cluster->conninfo_of(1)}, login("me", "pw") + "3\n50\n1\n0\n0\n");
  EXPECT_EQ(other.output, logged_in() + kFunctionMenu + "50\n" + kFunctionMenu + kMainMenu);
  standby_proxy.release();
  console->send("1\n0\n0\n");
  console->close_input();
  EXPECT_EQ(console->wait().exit_status, 0);
  EXPECT_EQ(console->output(),
            logged_in() + "账户余额不足\n" + kFunctionMenu + "50\n" + kFunctionMenu + kMainMenu);
  EXPECT_TRUE(only_notices(errors(*console))) << errors(*console);
  EXPECT_EQ(balance(1), 50);
}

// A console's dialogue through a restart of the primary (stopped before a
// screen and started again 2 s later) and then through its loss and a
// failover (in the middle of a change) is byte for byte the dialogue of the
// same input without either, on an account of the same balance; standard
// error says once a screen that it waited, in the console's encoding.
TEST_F(Replication, ADialogueThroughARestartAndAFailoverIsTheDialogueWithoutThem) {
  add_accounts({"quiet", "loud"});
  cluster->sql(0, "UPDATE yonghu SET yue = 100");
  const std::string conninfo = through_proxy();
  const std::string script =
      "2\n5\n"
      "1\n"
      "3\n30\n"
      "2\n7\n"
      "1\n"
      "0\n0\n";
  ProcessResult quiet = run_bank({"--database", conninfo}, login("quiet", "pw") + script);
  ASSERT_EQ(quiet.exit_status, 0);
  ASSERT_EQ(quiet.errors, "");
  auto console = logged_in_console(conninfo, "loud");
  cluster->stop(0);
  // Joined however the test ends: a future of std::async waits for it.
  std::future<void> starting = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(2s);
    cluster->start(0);
  });
  console->send("2\n5\n");
  ASSERT_TRUE(console->read_until(kAskAmount + "105\n" + kFunctionMenu, 30s)) << console->output();
  starting.get();
  console->send("1\n");
  ASSERT_TRUE(console->read_until("105\n" + kFunctionMenu, 30s)) << console->output();
  proxy->fault(SocketProxy::At::before_statement, "COMMIT", [&] { cluster->kill(0); });
  console->send("3\n30\n");
  for (int i = 0; i < 600 && !proxy->struck(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(proxy->struck()) << console->output();
  const int primary = fail_over(2s);
  console->send(
      "2\n7\n"
      "1\n"
      "0\n0\n");
  console->close_input();
  EXPECT_EQ(console->wait().exit_status, 0);
  EXPECT_EQ(console->output(), quiet.output);
  // The deposit's screen and the withdrawal's waited, each said once.
  EXPECT_EQ(errors(*console), kWaitNotice + kWaitNotice);
  EXPECT_EQ(balance(primary, "loud"), balance(primary, "quiet"));
  EXPECT_EQ(balance(primary, "loud"), 82);
}

// The notice comes in the console's encoding, as every text does.
TEST_F(Replication, TheWaitIsSaidOnStandardErrorInTheConsolesEncoding) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.rfind("LANG=", 0) != 0 && v.rfind("LC_", 0) != 0) env.emplace_back(v);
  }
  env.push_back("LANG=zh_CN.GBK");
  ProcessResult quiet =
      run_bank({"--database", cluster->conninfo()}, login("me", "pw") + "1\n0\n0\n", &env);
  cluster->stop(0);
  // Joined however the test ends: a future of std::async waits for it.
  std::future<void> starting = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(2s);
    cluster->start(0);
  });
  ProcessResult r =
      run_bank({"--database", cluster->conninfo()}, login("me", "pw") + "1\n0\n0\n", &env);
  starting.get();
  EXPECT_EQ(r.output, quiet.output);
  // 正在连接数据库…… in GBK.
  EXPECT_EQ(r.errors, "\xD5\xFD\xD4\xDA\xC1\xAC\xBD\xD3\xCA\xFD\xBE\xDD\xBF\xE2\xA1\xAD\xA1\xAD\n");
}

// A host that lets connections in and never answers (its proxy holds them),
// or that closes them at once (a proxy before a server that is gone), is
// passed over for the next host of the string within the connect timeout.
// Before, the first ended the screen at the connect timeout, and libpq gave
// up at the second.
TEST_F(Replication, AHostThatDoesNotAnswerOrClosesAtOnceIsPassedOver) {
  TempDir gone;
  for (const bool silent : {true, false}) {
    TempDir before_dir;
    SocketProxy before(before_dir.path(), silent ? cluster->socket_dir(0) : gone.path());
    if (silent) before.hold();
    const std::string conninfo = "host=" + before_dir.path() + "," + cluster->socket_dir(0) +
                                 " port=5432 user=bank_test dbname=postgres connect_timeout=2";
    const auto started = std::chrono::steady_clock::now();
    ProcessResult r = run_bank({"--database", conninfo}, login("me", "pw") + "1\n0\n0\n");
    const std::string took = seconds_since(started);
    EXPECT_EQ(r.output, logged_in() + "100\n" + kFunctionMenu + kMainMenu) << silent;
    EXPECT_TRUE(only_notices(r.errors)) << r.errors;
    report_figure(std::string("PostgreSQL, a first host that ") +
                  (silent ? "lets connections in and never answers" : "closes them at once") +
                  ": passed over, the session done in " + took + " (connect timeout 2 s)");
  }
}

// A connection string that asks for any session (target_session_attrs=any)
// lands on the standby named first; the deposit's write is refused there as
// in a read-only transaction, and the store drops that connection and makes
// one that takes writes: the deposit is made on the primary.
TEST_F(Replication, AWriteRefusedAsOnAStandbyIsMadeOnTheHostThatTakesWrites) {
  ProcessResult r = run_bank({"--database", cluster->conninfo({1, 0, 2}, "any")},
                             login("me", "pw") + "2\n5\n0\n0\n");
  EXPECT_EQ(r.output, logged_in() + kAskAmount + "105\n" + kFunctionMenu + kMainMenu);
  EXPECT_TRUE(only_notices(r.errors)) << r.errors;
  EXPECT_EQ(balance(0), 105);
}

}  // namespace
}  // namespace bank::testing
