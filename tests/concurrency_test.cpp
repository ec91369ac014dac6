// SPDX-License-Identifier: MIT
// Eight copies of the program at once on one user file, each running a long
// script of registrations, deposits, withdrawals and password changes, some
// of them on accounts that the other copies use too: no change is lost.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <random>
#include <set>

#include "access/credential.h"
#include "support/figures.h"
#include "support/hashes.h"
#include "support/process.h"
#include "support/reference_user_file.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace bank::testing {
namespace {

constexpr int kCopies = 8;
constexpr int kRounds = 4;
constexpr int kRegistrationsPerRound = 5;
constexpr int kOperationsPerRound = 25;  // deposits, withdrawals, password changes
constexpr std::int32_t kStart = 1000;
const std::vector<std::string> kShared = {"S0", "S1"};

std::string own(int copy) { return "own" + std::to_string(copy); }

// A choice made at the function menu, with what the script expects of it.
struct Choice {
  enum Kind { deposit, withdrawal, check, change, leave } kind;
  std::string zhanghu;  // the account it acts on
  std::int32_t amount = 0;
};

// The script of one copy, and what it means to do.
struct Script {
  std::string input;
  std::vector<Choice> choices;  // every function menu choice, in order
  std::vector<std::string> registered;
  std::map<std::string, std::string> passwords;  // the last password set, by account
  std::set<std::string> changed;                 // the accounts whose password it changed
  int operations = 0;  // registrations, deposits, withdrawals, password changes
};

Script make_script(int copy) {
  Script s;
  std::mt19937 random(static_cast<unsigned>(copy) + 1);
  auto uniform = [&](int low, int high) {
    return std::uniform_int_distribution(low, high)(random);
  };
  s.passwords[own(copy)] = "pw";
  for (const std::string& zhanghu : kShared) s.passwords[zhanghu] = "pw";
  std::vector<std::string> mine = {own(copy)};  // the accounts whose password this copy changes
  int changes = 0;
  for (int round = 0; round < kRounds; ++round) {
    s.input += "2\n";
    for (int i = 0; i < kRegistrationsPerRound; ++i) {
      std::string zhanghu = "n" + std::to_string(copy) + "_" + std::to_string(s.registered.size());
      s.input += zhanghu + "\nrp" + zhanghu + "\nName" + std::to_string(copy) + "\nID" + zhanghu +
                 "\n" + (i + 1 < kRegistrationsPerRound ? "1\n" : "0\n");
      s.registered.push_back(zhanghu);
      s.passwords[zhanghu] = "rp" + zhanghu;
      mine.push_back(zhanghu);
      ++s.operations;
    }
    std::string current = own(copy);
    s.input += "1\n" + current + "\n" + s.passwords[current] + "\n";
    for (int i = 0; i < kOperationsPerRound; ++i) {
      int roll = uniform(0, 99);
      if (roll < 8) {
        // Switch to another account, the shared ones most often; it is not one
        // of the counted operations, so one more of those follows.
        const std::vector<std::string>& pool = uniform(0, 2) ? kShared : mine;
        current = pool[static_cast<std::size_t>(uniform(0, static_cast<int>(pool.size()) - 1))];
        s.input += "4\n" + current + "\n" + s.passwords[current] + "\n";
        s.choices.push_back({Choice::check, current});
        --i;
        continue;
      }
      if (roll < 18) {
        std::string zhanghu =
            mine[static_cast<std::size_t>(uniform(0, static_cast<int>(mine.size()) - 1))];
        std::string fresh = "c" + std::to_string(++changes) + "_" + zhanghu;
        s.input += "5\n" + zhanghu + "\n" + s.passwords[zhanghu] + "\n" + fresh + "\n0\n";
        s.passwords[zhanghu] = fresh;
        s.changed.insert(zhanghu);
        s.choices.push_back({Choice::change, zhanghu});
      } else if (roll < 60) {
        std::int32_t amount = uniform(1, 300);
        s.input += "2\n" + std::to_string(amount) + "\n";
        s.choices.push_back({Choice::deposit, current, amount});
      } else {
        std::int32_t amount = uniform(1, 600);
        s.input += "3\n" + std::to_string(amount) + "\n";
        s.choices.push_back({Choice::withdrawal, current, amount});
      }
      ++s.operations;
    }
    s.input += "0\n";
    s.choices.push_back({Choice::leave, current});
  }
  s.input += "0\n";
  return s;
}

// What each function menu choice printed: the output between the menu shown
// before it and the menu shown after it.
std::vector<std::string> choice_outputs(const std::string& output) {
  std::vector<std::size_t> menus;
  for (std::size_t at = output.find(kFunctionMenu); at != std::string::npos;
       at = output.find(kFunctionMenu, at + 1)) {
    menus.push_back(at);
  }
  std::vector<std::string> outputs;
  for (std::size_t i = 0; i < menus.size(); ++i) {
    std::size_t from = menus[i] + kFunctionMenu.size();
    std::size_t to = i + 1 < menus.size() ? menus[i + 1] : output.size();
    outputs.push_back(output.substr(from, to - from));
  }
  return outputs;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(Concurrency, EightCopiesAtOnceLoseNoChange) {
  auto start = std::chrono::steady_clock::now();
  TempDir dir;
  const std::string hash = hashed("pw");
  std::map<std::string, std::int32_t> expected;
  std::string initial;
  for (int copy = 0; copy < kCopies; ++copy) expected[own(copy)] = kStart;
  for (const std::string& zhanghu : kShared) expected[zhanghu] = kStart;
  for (const auto& [zhanghu, yue] : expected) {
    initial += zhanghu + " " + hash + " Name ID " + std::to_string(yue) + "\r\n";
  }
  write_file(dir.user_file(), initial);

  std::vector<Script> scripts;
  for (int copy = 0; copy < kCopies; ++copy) scripts.push_back(make_script(copy));
  std::vector<std::future<ProcessResult>> running;
  for (const Script& script : scripts) {
    running.push_back(std::async(
        std::launch::async, [&] { return run_process(BANK_BINARY, dir.path(), script.input); }));
  }

  // New accounts start at 0.
  for (const Script& script : scripts) {
    for (const std::string& zhanghu : script.registered) expected[zhanghu] = 0;
  }
  int operations = 0, refused = 0;
  for (int copy = 0; copy < kCopies; ++copy) {
    const Script& script = scripts[static_cast<std::size_t>(copy)];
    ProcessResult result = running[static_cast<std::size_t>(copy)].get();
    SCOPED_TRACE("copy " + std::to_string(copy));
    ASSERT_EQ(result.exit_status, 0);
    EXPECT_EQ(count_of(result.output, "注册成功!\n"), script.registered.size());
    std::vector<std::string> outputs = choice_outputs(result.output);
    ASSERT_EQ(outputs.size(), script.choices.size());
    for (std::size_t i = 0; i < script.choices.size(); ++i) {
      const Choice& choice = script.choices[i];
      const std::string& printed = outputs[i];
      switch (choice.kind) {
        case Choice::deposit:
          expected[choice.zhanghu] += choice.amount;
          EXPECT_NE(printed.find_first_of("0123456789"), std::string::npos) << i << ": " << printed;
          break;
        case Choice::withdrawal:
          // Accepted silently, or refused for want of money, as the balance
          // was at that moment.
          if (printed == "账户余额不足\n") {
            ++refused;
          } else {
            EXPECT_EQ(printed, "") << i;
            expected[choice.zhanghu] -= choice.amount;
          }
          break;
        case Choice::check:
          EXPECT_NE(printed.find("登录成功"), std::string::npos) << i << ": " << printed;
          break;
        case Choice::change:
          EXPECT_NE(printed.find("修改成功!"), std::string::npos) << i << ": " << printed;
          break;
        case Choice::leave:
          break;
      }
    }
    operations += script.operations;
  }

  yonghubiao table = read_table(read_file(dir.user_file()));
  EXPECT_FALSE(table.damaged);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
  EXPECT_EQ(table.size(), expected.size());
  std::map<std::string, int> seen;
  for (const yonghu& record : table.records) ++seen[std::string(record.zhanghu)];
  for (const auto& [zhanghu, yue] : expected) {
    EXPECT_EQ(seen[zhanghu], 1) << zhanghu;
    std::optional<std::size_t> index = find(table, zhanghu);
    ASSERT_TRUE(index) << zhanghu;
    EXPECT_EQ(table.records[*index].yue, yue) << zhanghu;
  }
  // Every changed password is the last one its copy set, checked a copy per
  // thread since each check costs a hash; one is also tried with a real login.
  std::vector<std::future<std::vector<std::string>>> checks;
  for (const Script& script : scripts) {
    checks.push_back(std::async(std::launch::async, [&] {
      std::vector<std::string> failed;
      for (const std::string& zhanghu : script.changed) {
        if (verify(first_record(table, zhanghu), script.passwords.at(zhanghu)) != Verdict::match) {
          failed.push_back(zhanghu);
        }
      }
      return failed;
    }));
  }
  std::size_t passwords = 0;
  for (std::size_t copy = 0; copy < checks.size(); ++copy) {
    EXPECT_EQ(checks[copy].get(), std::vector<std::string>{}) << "copy " << copy;
    passwords += scripts[copy].changed.size();
  }
  const std::string& last = scripts[0].passwords.at(own(0));
  ProcessResult login = run_process(BANK_BINARY, dir.path(), "1\n" + own(0) + "\n" + last + "\n");
  EXPECT_NE(login.output.find("登录成功"), std::string::npos);

  report_figure("concurrency: " + std::to_string(kCopies) + " copies at once, " +
                std::to_string(operations) +
                " registrations, deposits, withdrawals and password changes (" +
                std::to_string(refused) + " withdrawals refused for want of money), " +
                std::to_string(expected.size()) + " balances and " + std::to_string(passwords) +
                " changed passwords exactly as expected (" + seconds_since(start) + ")");
}

}  // namespace
}  // namespace bank::testing
