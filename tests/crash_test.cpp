// SPDX-License-Identifier: MIT
// The program killed with SIGKILL at random moments while it rewrites a large
// user file: afterwards the file holds the whole table before the deposit or
// the whole table after it, and the next run works on it.
#include <gtest/gtest.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "access/credential.h"
#include "support/child_process.h"
#include "support/figures.h"
#include "support/hashes.h"
#include "support/reference_user_file.h"
#include "support/temp_dir.h"

namespace bank::testing {
namespace {

constexpr int kRecords = 100'000;
constexpr int kKills = 200;
constexpr unsigned kStreams = 4;
constexpr auto kPatience = std::chrono::seconds(60);

// A table of kRecords accounts in the rewrite form, the last of them the one
// that the deposits go to; every other record is the same whatever happens.
class LargeUserFile {
 public:
  explicit LargeUserFile(const std::string& hash) {
    char line[256];
    for (int i = 0; i < kRecords - 1; ++i) {
      std::snprintf(line, sizeof line, "u%06d %s Name%06d ID%012d %d\r\n", i, hash.c_str(), i, i,
                    1000 + i);
      unchanged_ += line;
    }
    std::snprintf(line, sizeof line, "u%06d %s Last ID0 ", kRecords - 1, hash.c_str());
    last_ = line;
  }
  std::string account() const { return last_.substr(0, last_.find(' ')); }
  std::string with_balance(int yue) const {
    return unchanged_ + last_ + std::to_string(yue) + "\r\n";
  }
  // The balance of the last account when `bytes` is the whole table with
  // that balance, and nullopt for any other bytes.
  std::optional<int> balance_in(std::string_view bytes) const {
    std::string_view head = unchanged_;
    if (bytes.substr(0, head.size()) != head) return std::nullopt;
    bytes.remove_prefix(head.size());
    if (bytes.substr(0, last_.size()) != last_) return std::nullopt;
    bytes.remove_prefix(last_.size());
    int yue = 0;
    auto [end, ec] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), yue);
    if (ec != std::errc() || std::string_view(end, bytes.data() + bytes.size() - end) != "\r\n") {
      return std::nullopt;
    }
    return yue;
  }

 private:
  std::string unchanged_;
  std::string last_;
};

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// One run of the program that logs in and deposits 1. Returns once the amount
// has been sent, the program then being busy with the rewrite.
struct DepositRun {
  DepositRun(const std::string& cwd, const std::string& zhanghu) : child(BANK_BINARY, cwd) {
    child.send("1\n" + zhanghu + "\npw\n2\n");
    reached_amount = child.read_until("请输入存款金额：", kPatience);
    child.send("1\n");
    child.close_input();
    sent = std::chrono::steady_clock::now();
  }
  ChildProcess child;
  bool reached_amount = false;
  std::chrono::steady_clock::time_point sent;
};

struct Tally {
  int before = 0, after = 0, temps_left = 0, finished = 0;
  std::chrono::duration<double> window{0};  // the kills fell within this time of the amount
  std::string fault;                        // empty while nothing went wrong
};

// `kills` runs in a directory of its own, each killed at a random moment after
// its amount was sent.
Tally kill_deposits(const LargeUserFile& table, int kills, unsigned seed) {
  Tally tally;
  TempDir dir;
  const std::string temp = dir.user_file() + ".tmp";
  int yue = 0;
  write_file(dir.user_file(), table.with_balance(yue));

  // Unkilled runs first measure how long a deposit takes from the amount on,
  // on this machine as loaded as it is by the other streams; the kills fall
  // anywhere in that time and a little after, most of it the rewrite.
  for (int i = 0; i < 2; ++i) {
    DepositRun run(dir.path(), table.account());
    ChildProcess::Ended ended = run.child.wait();
    tally.window = std::max<std::chrono::duration<double>>(
        tally.window, std::chrono::steady_clock::now() - run.sent);
    if (!run.reached_amount || ended.exit_status != 0 ||
        table.balance_in(read_whole(dir.user_file())) != ++yue) {
      tally.fault = "an unkilled deposit of stream " + std::to_string(seed) + " failed";
      return tally;
    }
  }
  tally.window *= 1.2;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> moment(0.0, tally.window.count());
  for (int kill = 0; kill < kills && tally.fault.empty(); ++kill) {
    const std::string where = "run " + std::to_string(kill) + " of stream " + std::to_string(seed);
    auto delay = std::chrono::duration<double>(moment(random));
    DepositRun run(dir.path(), table.account());
    // Every run after the first works on what a killed run left: it logs in
    // and reaches the deposit.
    if (!run.reached_amount) {
      tally.fault = where + " did not reach the deposit:\n" + run.child.output();
      break;
    }
    std::this_thread::sleep_until(run.sent + delay);
    run.child.kill(SIGKILL);
    ChildProcess::Ended ended = run.child.wait();
    if (ended.signal != SIGKILL) {
      if (ended.exit_status != 0) tally.fault = where + " ended with a status other than 0";
      ++tally.finished;
    }
    std::optional<int> now = table.balance_in(read_whole(dir.user_file()));
    if (now == yue) {
      ++tally.before;
    } else if (now == yue + 1) {
      ++tally.after;
      ++yue;
    } else {
      tally.fault = where + " left a file that is neither the table before nor after";
    }
    if (file_exists(temp)) ++tally.temps_left;
  }
  if (!tally.fault.empty()) return tally;

  // A last run that is not killed: it removes any temporary file left by a
  // killed one, under the lock, and makes its deposit.
  DepositRun last(dir.path(), table.account());
  ChildProcess::Ended ended = last.child.wait();
  yonghubiao loaded = read_table(read_whole(dir.user_file()));
  if (!last.reached_amount || ended.exit_status != 0 ||
      last.child.output().find(std::to_string(yue + 1) + "\n") == std::string::npos ||
      loaded.damaged || loaded.size() != static_cast<std::size_t>(kRecords) ||
      loaded.records.back().yue != yue + 1 ||
      dir.entries() != std::vector<std::string>{"用户信息.txt"}) {
    tally.fault = "the run after the kills of stream " + std::to_string(seed) + " failed";
  }
  return tally;
}

TEST(Crash, KilledRewriteLeavesTheWholeTableBeforeOrAfterAndTheNextRunWorks) {
  auto start = std::chrono::steady_clock::now();
  // Under AddressSanitizer, a run killed while its leak check runs at exit
  // reports that it could not finish the check. Killing is the point here;
  // leaks are left to the other tests. (This process read its own options at
  // its start; the change is for the runs it starts.)
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string without_leak_check = options ? std::string(options) + ":" : "";
  ::setenv("ASAN_OPTIONS", (without_leak_check + "detect_leaks=0").c_str(), 1);
  LargeUserFile table(hashed("pw"));

  // Streams in directories of their own, at once, to keep the time short.
  std::vector<std::future<Tally>> streams;
  for (unsigned seed = 1; seed <= kStreams; ++seed) {
    streams.push_back(
        std::async(std::launch::async, kill_deposits, std::cref(table), kKills / kStreams, seed));
  }
  Tally total;
  std::chrono::duration<double> window{0};
  for (auto& stream : streams) {
    Tally tally = stream.get();
    EXPECT_EQ(tally.fault, "");
    total.before += tally.before;
    total.after += tally.after;
    total.temps_left += tally.temps_left;
    total.finished += tally.finished;
    window = std::max(window, tally.window);
  }
  EXPECT_EQ(total.before + total.after, kKills);
  EXPECT_GT(total.temps_left, 0) << "no kill fell inside a rewrite";

  report_figure(
      "crash: " + std::to_string(kKills) + " SIGKILLs of a deposit on " + std::to_string(kRecords) +
      " records, each within " + std::to_string(static_cast<int>(window.count() * 1000)) +
      " ms of the amount: " + std::to_string(total.before) + " left the table before, " +
      std::to_string(total.after) + " the table after (" + std::to_string(total.finished) +
      " had ended), " + std::to_string(total.temps_left) +
      " a temporary file that the next run ignored and removed; nothing else (" +
      seconds_since(start) + ")");
}

}  // namespace
}  // namespace bank::testing
