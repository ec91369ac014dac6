// SPDX-License-Identifier: MIT
// 32 consoles at once, the built program each, making 50 deposits and
// withdrawals each on four shared accounts of one database: every deposit
// prints a balance that the account can have held, no withdrawal is refused
// or fails, and each account's balance at the end is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <random>
#include <system_error>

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

}  // namespace
}  // namespace bank::testing
