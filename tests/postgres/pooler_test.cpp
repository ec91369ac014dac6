// SPDX-License-Identifier: MIT
// 500 consoles at once, the built program each, on a server that takes 20
// connections: through PgBouncer in transaction mode (a pool of 10) every
// console logs in, makes its deposits and withdrawals on an account of its
// own and on one of ten shared ones, and ends normally, the sum of the
// balances exact; fifty of them race two by two to register 25 new
// accounts, and each is registered once. Straight to the server, the same
// consoles are refused all but 20: what the pooler is for.
#include "support/pooler.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <set>

#include "support/child_process.h"
#include "support/dialogue_fixture.h"
#include "support/figures.h"
#include "support/hashes.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace bank::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kConsoles = 500;
constexpr int kShared = 10;
constexpr int kRegistrations = 25;  // each raced by two consoles
constexpr std::int64_t kOwnStart = 1000;
constexpr std::int64_t kSharedStart = 1000000;

const std::string kLoggedIn = "登录成功\n" + kFunctionMenu;

// A yescrypt hash of "pw" at the least cost: every login checks it with the
// real libxcrypt, in 1 ms instead of 15.
std::string cheap_hash() {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data{};
  if (!crypt_gensalt_rn("$y$", 1, nullptr, 0, setting, sizeof setting)) return "";
  const char* hash = crypt_rn("pw", setting, &data, sizeof data);
  return hash && hash[0] != '*' ? hash : "";
}

std::string own(int c) { return "D" + std::to_string(c); }
std::string shared(int c) { return "S" + std::to_string(c % kShared); }
// The console that registers, and the account it races for.
bool registers(int c) { return c % (kConsoles / (2 * kRegistrations)) == 0; }
std::string registered(int c) {
  return "R" + std::to_string(c / (kConsoles / (2 * kRegistrations)) % kRegistrations);
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Ended {
  bool logged_in = false;
  std::string output;
  std::string errors;
  ChildProcess::Ended status;
};

class FiveHundredConsoles : public ::testing::Test {
 protected:
  void SetUp() override {
    BANK_REQUIRE_POOLER();
    std::string why;
    pooler = Pooler::get(&why);
    // Two pipes a console, and the files the consoles' errors go to.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4 * kConsoles) {
      files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4 * kConsoles);
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ASSERT_GE(files.rlim_cur, 4u * kConsoles) << "too few descriptors for the consoles";
    database = std::make_unique<PoolerDatabase>();
    const std::string hash = cheap_hash();
    ASSERT_EQ(hash.size(), 73u);
    std::string accounts;
    for (int c = 0; c < kConsoles; ++c) {
      accounts += own(c) + " " + hash + " Own 11 " + std::to_string(kOwnStart) + "\r\n";
    }
    for (int s = 0; s < kShared; ++s) {
      accounts += shared(s) + " " + hash + " Shared 22 " + std::to_string(kSharedStart) + "\r\n";
    }
    write_file(dir.file("accounts.txt"), accounts);
    ProcessOptions options;
    options.args = {"--database", pooler->conninfo(database->name()), "--import", "accounts.txt"};
    options.capture_errors = true;
    options.timeout = 60s;
    ProcessResult r = run_process(BANK_BINARY, dir.path(), "", options);
    ASSERT_EQ(r.exit_status, 0) << r.errors;
    expected = kConsoles * kOwnStart + kShared * kSharedStart;
    for (int c = 0; c < kConsoles; ++c) {
      // Deposits and withdrawals, none more than the account holds.
      const int a = c % 97 + 1, b = c % 13 + 1, d = c % 7 + 1, e = c % 50 + 1, f = c % 11 + 1;
      std::string rest = "2\n" + std::to_string(a) + "\n3\n" + std::to_string(b) + "\n2\n" +
                         std::to_string(d) + "\n0\n";
      rest += login(shared(c), "pw") + "2\n" + std::to_string(e) + "\n3\n" + std::to_string(f) +
              "\n0\n";
      expected += a - b + d + e - f;
      // Where the account was taken by the time it is asked, the fields
      // left are answers to the menus, which end at a 0.
      if (registers(c)) rest += "2\n" + registered(c) + "\npw\nName\n33\n0\n";
      rests.push_back(rest + "0\n0\n0\n0\n");
    }
  }

  // Starts every console, logs each in and waits until all of them have
  // (or ended), so that all are connected at once; then lets them go on.
  std::vector<Ended> run(const std::string& conninfo) {
    std::vector<std::unique_ptr<ChildProcess>> consoles;
    for (int c = 0; c < kConsoles; ++c) {
      consoles.push_back(std::make_unique<ChildProcess>(
          BANK_BINARY, dir.path(), std::nullopt, std::vector<std::string>{"--database", conninfo},
          dir.file("errors-" + std::to_string(c))));
      consoles.back()->send(login(own(c), "pw"));
    }
    std::vector<Ended> ended(kConsoles);
    for (int c = 0; c < kConsoles; ++c)
      ended[c].logged_in = consoles[c]->read_until(kLoggedIn, 120s);
    for (int c = 0; c < kConsoles; ++c) {
      if (ended[c].logged_in) consoles[c]->send(rests[c]);
      consoles[c]->close_input();
    }
    for (int c = 0; c < kConsoles; ++c) {
      ended[c].status = consoles[c]->wait();
      ended[c].output = consoles[c]->output();
      ended[c].errors = read_file(dir.file("errors-" + std::to_string(c)));
    }
    return ended;
  }

  const Pooler* pooler = nullptr;
  std::unique_ptr<PoolerDatabase> database;
  TempDir dir;
  std::vector<std::string> rests;
  std::int64_t expected = 0;
};

TEST_F(FiveHundredConsoles, ThroughThePoolerEveryOneEndsNormallyAndTheSumIsExact) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<Ended> ended = run(pooler->conninfo(database->name()));
  const std::string took = seconds_since(started);
  int registrations = 0;
  for (int c = 0; c < kConsoles; ++c) {
    const Ended& e = ended[c];
    EXPECT_TRUE(e.logged_in) << c << ": " << e.output << e.errors;
    EXPECT_EQ(e.status.exit_status, 0) << c;
    EXPECT_EQ(e.errors, "") << c;
    for (const char* failure : {"文件", "失败", "账户余额不足", "该账户不存在！"}) {
      EXPECT_EQ(e.output.find(failure), std::string::npos) << c << ": " << failure;
    }
    ASSERT_GE(e.output.size(), kMainMenu.size());
    EXPECT_EQ(e.output.substr(e.output.size() - kMainMenu.size()), kMainMenu) << c;
    // Its three deposits, two on its own account and one on the shared one.
    EXPECT_EQ(count(e.output, "请输入存款金额："), 3) << c;
    registrations += count(e.output, "注册成功!");
  }
  Reply sum = database->sql("SELECT sum(yue)::bigint FROM yonghu");
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(sum.int64(0, 0), expected);
  Reply doubled = database->sql(
      "SELECT count(*) FROM (SELECT zhanghu FROM yonghu GROUP BY zhanghu HAVING count(*) > 1) d");
  EXPECT_EQ(doubled.int64(0, 0), 0);
  Reply added =
      database->sql("SELECT count(*) FROM yonghu WHERE substring(zhanghu FROM 1 FOR 1) = 'R'");
  EXPECT_EQ(added.int64(0, 0), kRegistrations);
  EXPECT_EQ(registrations, kRegistrations);
  report_figure("PgBouncer, transaction mode, a pool of " + std::to_string(Pooler::kPoolSize) +
                " before a server of " + std::to_string(Pooler::kServerConnections) +
                " connections: " + std::to_string(kConsoles) +
                " consoles at once, logged in together, then " + std::to_string(kConsoles * 5) +
                " deposits and withdrawals and " + std::to_string(2 * kRegistrations) +
                " registrations racing for " + std::to_string(kRegistrations) + " accounts, in " +
                took + ": every console ended normally, the sum of the balances " +
                std::to_string(sum.int64(0, 0)) + ", expected " + std::to_string(expected) +
                ", each account registered once");
}

TEST_F(FiveHundredConsoles, StraightToTheServerAllButTwentyAreRefused) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<Ended> ended = run(pooler->server_conninfo(database->name()));
  const std::string took = seconds_since(started);
  int in = 0, refused = 0;
  for (int c = 0; c < kConsoles; ++c) {
    const Ended& e = ended[c];
    EXPECT_EQ(e.status.exit_status, 0) << c;
    if (e.logged_in) {
      ++in;
      continue;
    }
    // The login screen cannot open the accounts, and the console ends.
    EXPECT_EQ(e.output, kMainMenu + kLoadFailed + "文件打开错误!\n") << c;
    if (e.errors.find("too many clients already") != std::string::npos) ++refused;
  }
  EXPECT_LE(in, Pooler::kServerConnections);
  EXPECT_EQ(in + refused, kConsoles);
  report_figure("PostgreSQL of " + std::to_string(Pooler::kServerConnections) +
                " connections, no pooler: of " + std::to_string(kConsoles) + " consoles at once " +
                std::to_string(in) + " logged in and " + std::to_string(refused) +
                " were refused (too many clients), in " + took);
}

// A console leaves nothing behind on the server connections that the pooler
// lent it: no setting (before, the session's statement_timeout and
// idle_in_transaction_session_timeout stayed on for whoever came next) and
// no prepared statement. Each of the pool's connections is looked at, all
// held at once.
TEST(PooledSessions, LeaveNoSettingAndNoPreparedStatementOnTheServerConnections) {
  BANK_REQUIRE_POOLER();
  PoolerDatabase database;
  database.load("me " + hashed("pw") + " Zhang 11 100\r\n");
  TempDir dir;
  ProcessOptions options;
  options.args = {"--database", database.conninfo()};
  options.capture_errors = true;
  options.timeout = 60s;
  ProcessResult r =
      run_process(BANK_BINARY, dir.path(), login("me", "pw") + "1\n2\n5\n3\n2\n0\n0\n", options);
  ASSERT_EQ(r.exit_status, 0) << r.errors;
  EXPECT_EQ(r.errors, "");
  EXPECT_NE(r.output.find("请输入存款金额：105\n"), std::string::npos) << r.output;
  std::vector<std::unique_ptr<Connection>> held;
  std::set<int> backends;
  for (int i = 0; i < Pooler::kPoolSize; ++i) {
    held.push_back(std::make_unique<Connection>(
        Connection::Settings{database.conninfo(), "UTF8", std::nullopt}));
    Connection& c = *held.back();
    ASSERT_TRUE(c.open().is_ok());
    ASSERT_TRUE(c.run("BEGIN", std::nullopt).ok());
    Reply pid = c.run("SELECT pg_backend_pid()", std::nullopt);
    ASSERT_TRUE(pid.ok());
    backends.insert(pid.int32(0, 0));
    Reply settings = c.run(
        "SELECT current_setting('statement_timeout') || ' ' || "
        "current_setting('idle_in_transaction_session_timeout') || ' ' || "
        "current_setting('lock_timeout') || ' ' || (SELECT count(*) FROM pg_prepared_statements)",
        std::nullopt);
    ASSERT_TRUE(settings.ok());
    EXPECT_EQ(settings.field(0, 0), "0 0 0 0") << "server connection " << pid.int32(0, 0);
  }
  // Each held its own server connection.
  EXPECT_EQ(backends.size(), static_cast<std::size_t>(Pooler::kPoolSize));
  for (auto& c : held) c->run("ROLLBACK", std::nullopt);
}

}  // namespace
}  // namespace bank::testing
