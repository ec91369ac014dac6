// SPDX-License-Identifier: MIT
// 32 consoles at once, the built program each, making 50 deposits and
// withdrawals each on four shared accounts of one database: every deposit
// prints a balance that the account can have held, no withdrawal is refused
// or fails, and each account's balance at the end is exact. Then the races
// that READ COMMITTED with the account's lock must win, store against store
// in threads: 64 consoles on one account, every balance exact and no
// transaction rolled back; a deletion racing deposits, which land before it
// or are refused; a re-registration racing an old session, whose deposits
// never reach the new owner's record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <charconv>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "store/postgres/postgres_store.h"
#include "store/postgres/transfer.h"
#include "support/figures.h"
#include "support/hashes.h"
#include "support/postgres_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace bank::testing {
namespace {

constexpr int kConsoles = 32;
constexpr int kOperations = 50;
constexpr int kAccounts = 4;
// Each account serves 8 consoles with 25 withdrawals of at most 300, so it can lose no more than
// 60,000 of its 1,000,000. No order of the operations can make a withdrawal fail for lack of
// money.
constexpr std::int64_t kStart = 1000000;

TEST(PostgresConcurrency, ThirtyTwoConsolesLoseNoDepositAndNoWithdrawal) {
  BANK_REQUIRE_POSTGRES();
  TestSchema schema;
  std::string accounts;
  for (int a = 0; a < kAccounts; ++a) {
    accounts += "S" + std::to_string(a) + " " + hashed("pw") + " Name 11 " +
                std::to_string(kStart) + "\r\n";
  }
  schema.load(accounts);
  std::int64_t expected = kStart * kAccounts;
  std::vector<std::string> inputs;
  std::vector<int> deposits(kConsoles, 0);
  // What each account is given and what is taken from it, all told.
  std::vector<std::int64_t> given(kAccounts, 0), taken(kAccounts, 0);
  for (int c = 0; c < kConsoles; ++c) {
    std::mt19937 random(static_cast<unsigned>(c));
    std::string input = "1\nS" + std::to_string(c % kAccounts) + "\npw\n";
    for (int i = 0; i < kOperations; ++i) {
      int amount = std::uniform_int_distribution(1, 300)(random);
      bool deposit = i % 2 == 0;
      input += (deposit ? "2\n" : "3\n") + std::to_string(amount) + "\n";
      expected += deposit ? amount : -amount;
      deposits[c] += deposit;
      (deposit ? given : taken)[c % kAccounts] += amount;
    }
    inputs.push_back(input + "0\n0\n");
  }
  TempDir dir;
  ProcessOptions options;
  options.args = {"--database", schema.conninfo()};
  options.capture_errors = true;
  options.timeout = std::chrono::seconds(120);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<ProcessResult>> consoles;
  for (int c = 0; c < kConsoles; ++c) {
    consoles.push_back(std::async(std::launch::async, [&, c] {
      return run_process(BANK_BINARY, dir.path(), inputs[c], options);
    }));
  }
  std::vector<ProcessResult> results;
  for (auto& console : consoles) results.push_back(console.get());
  const std::string took = seconds_since(started);
  // The balances that the deposits of each account printed.
  std::vector<std::vector<std::int64_t>> printed(kAccounts);
  const std::string prompt = "请输入存款金额：";
  for (int c = 0; c < kConsoles; ++c) {
    const ProcessResult& r = results[c];
    EXPECT_EQ(r.exit_status, 0) << c;
    EXPECT_EQ(r.errors, "") << c;
    std::vector<std::int64_t>& balances = printed[c % kAccounts];
    const std::size_t before = balances.size();
    for (std::size_t at = r.output.find(prompt); at != std::string::npos;
         at = r.output.find(prompt, at + 1)) {
      const std::size_t from = at + prompt.size();
      const std::string line = r.output.substr(from, r.output.find('\n', from) - from);
      std::int64_t balance = 0;
      const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), balance);
      ASSERT_TRUE(error == std::errc() && end == line.data() + line.size())
          << c << ": a deposit printed " << line;
      balances.push_back(balance);
    }
    EXPECT_EQ(balances.size() - before, static_cast<std::size_t>(deposits[c])) << c;
    for (const char* failure : {"账户余额不足", "文件", "该账户不存在！"}) {
      EXPECT_EQ(r.output.find(failure), std::string::npos) << c << ": " << failure;
    }
  }
  // A balance that a deposit printed lies between what the account had once
  // every withdrawal was made and what it had once every deposit was; the
  // balance at the end was printed by the last deposit, or is less, since
  // only withdrawals came after it; and no change was lost.
  Reply ends = schema.sql("SELECT yue::bigint FROM yonghu ORDER BY seq");
  ASSERT_TRUE(ends.ok());
  ASSERT_EQ(ends.rows(), kAccounts);
  for (int a = 0; a < kAccounts; ++a) {
    ASSERT_FALSE(printed[a].empty()) << a;
    for (std::int64_t balance : printed[a]) {
      EXPECT_GT(balance, kStart - taken[a]) << a;
      EXPECT_LE(balance, kStart + given[a]) << a;
    }
    EXPECT_LE(ends.int64(a, 0), *std::max_element(printed[a].begin(), printed[a].end())) << a;
    EXPECT_EQ(ends.int64(a, 0), kStart + given[a] - taken[a]) << a;
  }
  Reply sum = schema.sql("SELECT sum(yue)::bigint FROM yonghu");
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(sum.int64(0, 0), expected);
  report_figure("PostgreSQL, " + std::to_string(kConsoles) + " consoles at once, " +
                std::to_string(kOperations) + " deposits and withdrawals each on " +
                std::to_string(kAccounts) +
                " shared accounts: " + std::to_string(kConsoles * kOperations) + " changes in " +
                took + ", the sum of the balances " + std::to_string(sum.int64(0, 0)) +
                ", expected " + std::to_string(expected));
}

// A database of the test's own on the shared cluster, so that the server's
// count of its rolled-back transactions is the test's alone.
class OwnDatabase {
 public:
  OwnDatabase() : name_("t" + std::to_string(::getpid()) + "_race") {
    std::string why;
    const TestServer* server = TestServer::get(&why);
    admin_ = std::make_unique<Connection>(
        Connection::Settings{server->conninfo(Cluster::shared), "UTF8", std::nullopt});
    run("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    run("CREATE DATABASE " + name_);
    conninfo_ = server->conninfo(Cluster::shared);
    conninfo_.replace(conninfo_.find("dbname=postgres"), 15, "dbname=" + name_);
    in_it_ = std::make_unique<Connection>(Connection::Settings{conninfo_, "UTF8", std::nullopt});
  }
  ~OwnDatabase() {
    in_it_.reset();
    run("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  const std::string& conninfo() const { return conninfo_; }
  // What the server counts of the database's transactions: committed and
  // rolled back, once the sessions that made them have ended.
  std::pair<std::int64_t, std::int64_t> transactions() {
    Reply r = run("SELECT xact_commit, xact_rollback FROM pg_stat_database WHERE datname = '" +
                  name_ + "'");
    return {r.int64(0, 0), r.int64(0, 1)};
  }
  // `sql` in the database itself.
  Reply sql(const std::string& sql) { return run(sql, *in_it_); }

 private:
  Reply run(const std::string& sql) { return run(sql, *admin_); }
  Reply run(const std::string& sql, Connection& on) {
    EXPECT_TRUE(on.open().is_ok());
    Reply reply = on.run(sql.c_str(), std::nullopt);
    EXPECT_TRUE(reply.ok()) << sql << ": " << reply.cause().message();
    return reply;
  }

  std::string name_, conninfo_;
  std::unique_ptr<Connection> admin_, in_it_;
};

// A session's edits, as money.cpp makes them: only on the record it logged
// in to, the one whose password field is `mima`.
AccountStore::Change deposit_to(const std::string& mima, std::int32_t amount) {
  return [mima, amount](const std::optional<yonghu>& r) {
    if (!r || r->mima != mima) return Edit::refuse(Refusal::no_account);
    yonghu more = *r;
    more.yue += amount;
    return Edit::replace(more);
  };
}

// A store of `conninfo`, connected, for each of `n` threads.
std::vector<std::unique_ptr<PostgresStore>> stores_of(const std::string& conninfo, int n) {
  std::vector<std::unique_ptr<PostgresStore>> stores;
  for (int i = 0; i < n; ++i) {
    stores.push_back(std::make_unique<PostgresStore>(conninfo));
    stores.back()->find("warm-up");
  }
  return stores;
}

TEST(PostgresRaces, SixtyFourConsolesOnOneAccountAreExactAndNothingIsRolledBack) {
  BANK_REQUIRE_POSTGRES();
  constexpr int kThreads = 64, kDeposits = 25;
  OwnDatabase db;
  {
    Connection admin(Connection::Settings{db.conninfo(), "UTF8", std::nullopt});
    ASSERT_TRUE(admin.open().is_ok());
    TempDir dir;
    write_file(dir.user_file(), "S pw n i 0\r\n");
    ImportResult imported;
    ASSERT_TRUE(import_user_file(admin, real_file_system(), dir.user_file(), &imported).is_ok());
  }
  std::vector<std::unique_ptr<PostgresStore>> stores;
  for (int i = 0; i < kThreads; ++i) {
    stores.push_back(std::make_unique<PostgresStore>(db.conninfo()));
    ASSERT_TRUE(stores.back()->find("S").record);
  }
  // Each session's balances as its deposits printed them.
  std::vector<std::vector<std::int32_t>> printed(kThreads);
  std::atomic<int> failed{0};
  std::barrier start(kThreads);
  const auto before = db.transactions();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> consoles;
  for (int i = 0; i < kThreads; ++i) {
    consoles.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int n = 0; n < kDeposits; ++n) {
        Outcome o = stores[i]->change("S", deposit_to("pw", i + 1));
        if (o.kind != Outcome::Kind::written) {
          ++failed;
          continue;
        }
        printed[i].push_back(o.written->yue);
      }
    });
  }
  for (std::thread& t : consoles) t.join();
  const std::string took = seconds_since(started);
  long retries = 0;
  for (auto& s : stores) retries += s->retries();
  stores.clear();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(retries, 0);
  std::int64_t expected = 0;
  std::vector<std::int32_t> all;
  for (int i = 0; i < kThreads; ++i) {
    expected += static_cast<std::int64_t>(kDeposits) * (i + 1);
    all.insert(all.end(), printed[i].begin(), printed[i].end());
  }
  Reply sum = db.sql("SELECT yue FROM yonghu WHERE zhanghu = 'S'::bytea");
  EXPECT_EQ(sum.int32(0, 0), expected);
  // Every balance printed is a running sum of its own: no two alike.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.back(), expected);
  // The sessions have ended and their counts are in: every deposit, its
  // lookup before it, committed; none rolled back.
  std::pair<std::int64_t, std::int64_t> after = before;
  for (int i = 0; i < 100 && after.first - before.first < kThreads * kDeposits; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = db.transactions();
  }
  EXPECT_GE(after.first - before.first, kThreads * kDeposits);
  EXPECT_EQ(after.second - before.second, 0);
  report_figure("PostgreSQL, " + std::to_string(kThreads) + " consoles on one account, " +
                std::to_string(kThreads * kDeposits) + " deposits in " + took + ": " +
                std::to_string(retries) + " retried, " +
                std::to_string(after.second - before.second) +
                " transactions rolled back, the balance " + std::to_string(sum.int32(0, 0)) +
                ", expected " + std::to_string(expected));
}

// kRacingDepositors sessions deposit `amount` into A kRacingDeposits times
// each while `racer`, on a session of its own, acts on A `pause` after they
// all start; `count` is told each deposit's outcome, from their threads.
constexpr int kRacingDepositors = 16, kRacingDeposits = 40;
void race_deposits(const std::string& conninfo, std::int32_t amount,
                   const std::function<void(const Outcome&)>& count,
                   std::chrono::milliseconds pause,
                   const std::function<void(PostgresStore&)>& racer) {
  auto stores = stores_of(conninfo, kRacingDepositors + 1);
  std::barrier start(kRacingDepositors + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacingDepositors; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int n = 0; n < kRacingDeposits; ++n)
        count(stores[i]->change("A", deposit_to("pw", amount)));
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    std::this_thread::sleep_for(pause);
    racer(*stores[kRacingDepositors]);
  });
  for (std::thread& t : threads) t.join();
}

// 32 sessions register the same 100 new numbers, in the same order, so that
// they race for each: READ COMMITTED finds no record to lock for any of
// them, and the account's lock alone makes the others wait and find the
// first's record. Each number registered once, the rest told it is taken,
// and no change tried again.
TEST(PostgresRaces, RacingRegistrationsOfEachNumberLeaveExactlyOne) {
  BANK_REQUIRE_POSTGRES();
  constexpr int kThreads = 32, kNumbers = 100;
  TestSchema schema;
  schema.load("other pw n i 0\r\n");
  auto stores = stores_of(schema.conninfo(), kThreads);
  std::atomic<int> written{0}, taken{0}, failed{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int n = 0; n < kNumbers; ++n) {
        const std::string number = "R" + std::to_string(n);
        Outcome o = stores[i]->change(number, [&](const std::optional<yonghu>& r) {
          return r ? Edit::refuse(Refusal::account_taken)
                   : Edit::append({number, "pw", "c" + std::to_string(i), "j", 0});
        });
        if (o.kind == Outcome::Kind::written) {
          ++written;
        } else if (o.kind == Outcome::Kind::refused && o.refusal == Refusal::account_taken) {
          ++taken;
        } else {
          ++failed;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string took = seconds_since(started);
  long retries = 0;
  for (auto& s : stores) retries += s->retries();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(written, kNumbers);
  EXPECT_EQ(taken, (kThreads - 1) * kNumbers);
  EXPECT_EQ(retries, 0);
  Reply doubled = schema.sql(
      "SELECT count(*) FROM (SELECT zhanghu FROM yonghu GROUP BY zhanghu HAVING count(*) > 1) d");
  EXPECT_EQ(doubled.int64(0, 0), 0);
  report_figure("PostgreSQL, " + std::to_string(kThreads) +
                " sessions racing to register each of " + std::to_string(kNumbers) + " numbers: " +
                std::to_string(written.load()) + " registered, " + std::to_string(taken.load()) +
                " told it is taken, " + std::to_string(retries) + " retried, in " + took);
}

// Deposits of 16 sessions race the account's deletion: each lands on the
// record before the deletion, or is refused after it; the deletion saw the
// balance that the deposits made, exactly, and the account is gone.
TEST(PostgresRaces, ADeletionRacingDepositsSeesEveryDepositMadeBeforeIt) {
  BANK_REQUIRE_POSTGRES();
  for (int round = 0; round < 3; ++round) {
    TestSchema schema;
    schema.load("A pw n i 1000\r\nB pb n i 5\r\n");
    std::atomic<std::int64_t> made{0};
    std::atomic<int> refused{0}, failed{0};
    std::optional<std::int32_t> seen_by_deletion;
    race_deposits(
        schema.conninfo(), 7,
        [&](const Outcome& o) {
          if (o.kind == Outcome::Kind::written) {
            made += 7;
          } else if (o.kind == Outcome::Kind::refused && o.refusal == Refusal::no_account) {
            ++refused;
          } else {
            ++failed;
          }
        },
        std::chrono::milliseconds(5 + 10 * round),
        [&](PostgresStore& s) {
          Outcome o = s.change("A", [&](const std::optional<yonghu>& r) {
            if (!r || r->mima != "pw") return Edit::refuse(Refusal::no_account);
            seen_by_deletion = r->yue;
            return Edit::remove();
          });
          if (o.kind != Outcome::Kind::written) ++failed;
        });
    EXPECT_EQ(failed, 0) << round;
    ASSERT_TRUE(seen_by_deletion) << round;
    EXPECT_EQ(*seen_by_deletion, 1000 + made) << round;
    EXPECT_EQ(made / 7 + refused, kRacingDepositors * kRacingDeposits) << round;
    EXPECT_EQ(schema.dump(), "B pb n i 5\r\n") << round;
  }
}

// An old session of the account deposits while another console deletes the
// account and registers the number anew, for a new owner: none of the old
// session's deposits reaches the new record, and the deletion saw all that
// came before it.
TEST(PostgresRaces, AReRegistrationRacingAnOldSessionNeverTakesItsDeposits) {
  BANK_REQUIRE_POSTGRES();
  for (int round = 0; round < 3; ++round) {
    TestSchema schema;
    schema.load("A pw n i 1000\r\n");
    std::atomic<std::int64_t> made{0};
    std::atomic<int> failed{0};
    std::optional<std::int32_t> seen_by_deletion;
    race_deposits(
        schema.conninfo(), 3,
        [&](const Outcome& o) {
          if (o.kind == Outcome::Kind::written) {
            made += 3;
          } else if (o.kind != Outcome::Kind::refused) {
            ++failed;
          }
        },
        std::chrono::milliseconds(5 + 10 * round),
        [&](PostgresStore& s) {
          Outcome gone = s.change("A", [&](const std::optional<yonghu>& r) {
            if (!r) return Edit::refuse(Refusal::no_account);
            seen_by_deletion = r->yue;
            return Edit::remove();
          });
          Outcome anew = s.change("A", [](const std::optional<yonghu>& r) {
            return r ? Edit::refuse(Refusal::account_taken)
                     : Edit::append({"A", "new", "m", "j", 0});
          });
          if (gone.kind != Outcome::Kind::written || anew.kind != Outcome::Kind::written) ++failed;
        });
    EXPECT_EQ(failed, 0) << round;
    ASSERT_TRUE(seen_by_deletion) << round;
    EXPECT_EQ(*seen_by_deletion, 1000 + made) << round;
    EXPECT_EQ(schema.dump(), "A new m j 0\r\n") << round;
  }
}

}  // namespace
}  // namespace bank::testing
