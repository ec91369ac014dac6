// SPDX-License-Identifier: MIT
// Hostile input, end to end through the built program: NUL bytes, huge tokens
// and runs of blanks, invalid UTF-8, terminal escapes, CR line ends, a million
// menu choices, and standard input closed at every request of every screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "access/credential.h"
#include "support/child_process.h"
#include "support/dialogue_fixture.h"
#include "support/figures.h"
#include "support/hashes.h"
#include "support/reference_user_file.h"
#include "support/temp_dir.h"

namespace bank::testing {
namespace {

using namespace std::string_literals;

constexpr std::size_t kMiB = 1 << 20;

struct Ran {
  std::string output;
  int exit_status = -1;
  long peak_memory_kib = 0;
};

const std::string kMainMenuTitle = "**********  银行账户管理系统   **********\n";

// Counts the occurrences of `text` in output that arrives in pieces.
class StreamCounter;

// Runs the program on `input`, written from a thread of its own while the
// output is read, so that neither side can block the other. Once the main
// menu has been shown `menus` times, the program is waiting for more input
// with all of `input` taken: its peak memory is read then, and `last` is sent
// to end it. With a sink, the output goes there and is not kept.
Ran run_bank_process(const std::string& cwd, const std::string& input, std::size_t menus = 0,
                     const std::string& last = "",
                     const std::function<void(std::string_view)>& sink = nullptr);

class StreamCounter {
 public:
  explicit StreamCounter(std::string text) : text_(std::move(text)) {}
  void operator()(std::string_view piece) {
    tail_.append(piece);
    for (std::size_t at = tail_.find(text_); at != std::string::npos;
         at = tail_.find(text_, at + text_.size())) {
      ++count_;
    }
    // Keep only what could still begin an occurrence.
    std::size_t keep = std::min(tail_.size(), text_.size() - 1);
    std::size_t last = tail_.rfind(text_);
    if (last != std::string::npos) keep = std::min(keep, tail_.size() - last - text_.size());
    tail_.erase(0, tail_.size() - keep);
    bytes_ += piece.size();
  }
  std::size_t count() const { return count_; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::string text_;
  std::string tail_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

Ran run_bank_process(const std::string& cwd, const std::string& input, std::size_t menus,
                     const std::string& last, const std::function<void(std::string_view)>& sink) {
  ChildProcess child(BANK_BINARY, cwd);
  StreamCounter shown(kMainMenuTitle);
  std::atomic<bool> waiting{menus == 0};
  Ran ran;
  std::thread writer([&] {
    child.send(input);
    while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ran.peak_memory_kib = child.peak_memory_kib();
    child.send(last);
    child.close_input();
  });
  std::string kept;
  ChildProcess::Ended ended = child.wait([&](std::string_view piece) {
    if (sink) {
      sink(piece);
    } else {
      kept.append(piece);
    }
    shown(piece);
    if (shown.count() >= menus) waiting = true;
  });
  waiting = true;  // the program has ended: nothing more to wait for
  writer.join();
  ran.output = std::move(kept);
  ran.exit_status = ended.exit_status;
  return ran;
}

const std::string& hash_of_pw() {
  static const std::string hash = hashed("pw");
  return hash;
}

std::string one_account() { return "1001 " + hash_of_pw() + " Zhang 110101 100\r\n"; }

std::string register_input(const std::string& zhanghu, const std::string& mima,
                           const std::string& xingming, const std::string& shenfenzheng) {
  return "2\n" + zhanghu + "\n" + mima + "\n" + xingming + "\n" + shenfenzheng + "\n0\n";
}

std::string last_line_of(const yonghubiao& table, std::string_view zhanghu) {
  std::optional<std::size_t> index = find(table, zhanghu);
  if (!index) return "";
  return format_line(table.records[*index]);
}

// The memory a run may take beyond a run of the same dialogue on small input.
// AddressSanitizer keeps freed memory in quarantine, so there the figure means
// nothing and is only reported.
void expect_bounded_memory(const Ran& run, const Ran& baseline) {
  ASSERT_GT(run.peak_memory_kib, 0);
  ASSERT_GT(baseline.peak_memory_kib, 0);
#if defined(__SANITIZE_ADDRESS__)
  std::printf("peak memory %ld KiB, %ld KiB for small input\n", run.peak_memory_kib,
              baseline.peak_memory_kib);
#else
  EXPECT_LT(run.peak_memory_kib - baseline.peak_memory_kib, 4 * 1024)
      << run.peak_memory_kib << " KiB against " << baseline.peak_memory_kib << " KiB";
#endif
}

// A login and back to the main menu, which waits there (2 menus shown).
const std::string kLoginAndBack = "1\n1001\npw\n0\n";

class HostileInput : public ::testing::Test {
 protected:
  Ran run(const std::string& input) { return run_bank_process(dir.path(), input); }
  std::string file() const { return read_file(dir.user_file()); }
  TempDir dir;
};

TEST_F(HostileInput, NulBytesInsideTokensAreKeptAsBytes) {
  write_file(dir.user_file(), one_account());
  const std::string zhanghu = "ab\0cd"s;
  const std::string xingming = "Na\0me"s;
  Ran r =
      run(register_input(zhanghu, "pw", xingming, "1\0002"s) + "1\n" + zhanghu + "\npw\n0\n0\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("注册成功!"), std::string::npos);
  EXPECT_NE(r.output.find("登录成功"), std::string::npos);
  yonghubiao table = read_table(file());
  EXPECT_FALSE(table.damaged);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.records[1].zhanghu, zhanghu);
  EXPECT_EQ(table.records[1].xingming, xingming);
  EXPECT_EQ(table.records[1].shenfenzheng, "1\0002"s);
}

// libxcrypt hashes a password only up to a zero byte, so a new password that
// holds one is refused, "密码不能含有空字符！", and asked for again, at
// registration and at the password change alike; nothing is stored of it.
// At login such a password simply does not match.
TEST_F(HostileInput, ANewPasswordHoldingANulByteIsRefusedAndAskedForAgain) {
  const std::string refused = "密码不能含有空字符！\n";
  write_file(dir.user_file(), one_account());
  Ran r = run("2\n1002\np\0w\npw2\nLi\n220202\n0\n0\n"s);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, kMainMenu + kAskAccount + kAskPassword + refused + kAskPassword +
                          "请输入姓名:\n请输入身份证号:\n注册成功!\n" + kRegisterAgain + kMainMenu);
  yonghubiao table = read_table(file());
  ASSERT_EQ(table.size(), 2u);
  EXPECT_TRUE(is_hash_of(table.records[1].mima, "pw2"));

  write_file(dir.user_file(), one_account());
  r = run("1\n1001\npw\n5\n1001\npw\nn\0w\nnew\n0\n0\n1\n1001\nnew\n0\n0\n"s);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, logged_in() + "请输入银行账户:\n请输入原密码:\n请输入新密码:\n" + refused +
                          "请输入新密码:\n修改成功!\n" + kChangeAgain + kFunctionMenu + kMainMenu +
                          kLoginRequests + "登录成功\n" + kFunctionMenu + kMainMenu);

  r = run("1\n1001\nn\0w\n1001\nnew\n0\n0\n"s);
  EXPECT_EQ(r.output, kMainMenu + kLoginRequests + "密码错误\n" + kLoginRequests + "登录成功\n" +
                          kFunctionMenu + kMainMenu);
}

// A token far beyond every limit is refused without being held: the
// program's memory grows by much less than the token.
TEST_F(HostileInput, TenMebibyteTokenIsRefusedInBoundedMemory) {
  write_file(dir.user_file(), one_account());
  const std::string huge(10 * kMiB, 'x');
  Ran small = run_bank_process(dir.path(), kLoginAndBack, 2, "0\n");
  Ran r = run_bank_process(dir.path(),
                           "3" + huge + "\n2\n" + huge + "\n1002\n" + huge + "\npw\nLi\n" + huge +
                               "\n220202\n0\n1\n1001\n" + huge + "\npw\n0\n",
                           4, "0\n");
  EXPECT_EQ(r.exit_status, 0);
  const std::string too_long = "输入过长！\n";
  EXPECT_EQ(r.output, kMainMenu + kMainMenu + kAskAccount + too_long + kAskAccount + kAskPassword +
                          too_long + kAskPassword + "请输入姓名:\n请输入身份证号:\n" + too_long +
                          "请输入身份证号:\n注册成功!\n" + kRegisterAgain + kMainMenu +
                          kAskAccount + kAskPassword + too_long + kAskPassword + "登录成功\n" +
                          kFunctionMenu + kMainMenu);
  EXPECT_EQ(read_table(file()).size(), 2u);
  expect_bounded_memory(r, small);
}

TEST_F(HostileInput, TenMebibyteLineOfBlanksIsSkippedInBoundedMemory) {
  Ran small = run_bank_process(dir.path(), "3\n", 2, "0\n");
  Ran r = run_bank_process(
      dir.path(), std::string(10 * kMiB, ' ') + "\t\v\f\r" + std::string(kMiB, '\n') + "3\n", 2,
      "0\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, kMainMenu + kMainMenu);
  expect_bounded_memory(r, small);
  EXPECT_TRUE(dir.entries().empty());
}

TEST_F(HostileInput, InvalidUtf8IsStoredAndMatchedByteForByte) {
  const std::string zhanghu = "\xff\xfe\xc3";
  const std::string xingming = "\xe4\xb8\x80\xed\xa0\x80\xc0\xaf\x80";
  Ran r = run(register_input(zhanghu, "pw", xingming, "\xf8\x88\x80\x80\x80") + "1\n" + zhanghu +
              "\npw\n2\n5\n0\n0\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("登录成功"), std::string::npos);
  yonghubiao table = read_table(file());
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.records[0].xingming, xingming);
  EXPECT_EQ(last_line_of(table, zhanghu).substr(0, 4), zhanghu + " ");
  EXPECT_EQ(table.records[0].yue, 5);
}

// Fields are stored and never shown, so an escape sequence typed into one
// never reaches the terminal through the program's output.
TEST_F(HostileInput, TerminalEscapesInFieldsNeverReachTheOutput) {
  const std::string zhanghu = "\x1b[2J\x1b[H";
  const std::string xingming = "\x1b]0;owned\x07\x1b[31m";
  const std::string shenfenzheng = "\x9b\x31\x6d\x1bP+q\x1b\\";
  Ran r = run(register_input(zhanghu, "pw", xingming, shenfenzheng) + "1\n" + zhanghu +
              "\npw\n1\n5\n" + zhanghu + "\npw\n\x1b[A\n0\n6\n" + zhanghu + "\n\x1b[A\n0\n0\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("修改成功!"), std::string::npos);
  EXPECT_EQ(r.output.find('\x1b'), std::string::npos);
  for (const std::string& field : {zhanghu, xingming, shenfenzheng}) {
    EXPECT_EQ(r.output.find(field), std::string::npos);
  }
  EXPECT_EQ(file(), "");  // registered, then deleted
}

TEST_F(HostileInput, CarriageReturnsAloneEndLinesLikeLineFeeds) {
  const std::string script = "2\n1001\npw\nZhang\n110101\n0\n1\n1001\npw\n2\n100\n3\n30\n1\n0\n0\n";
  std::string cr_only = script;
  std::replace(cr_only.begin(), cr_only.end(), '\n', '\r');
  Ran lf = run(script);
  std::string lf_table = last_line_of(read_table(file()), "1001");
  std::filesystem::remove(dir.user_file());
  Ran cr = run(cr_only);
  EXPECT_EQ(cr.exit_status, 0);
  EXPECT_EQ(cr.output, lf.output);
  EXPECT_NE(cr.output.find("70\n"), std::string::npos);
  std::string cr_table = last_line_of(read_table(file()), "1001");
  EXPECT_EQ(cr_table.substr(cr_table.rfind(' ')), lf_table.substr(lf_table.rfind(' ')));
}

// Screens return rather than open their caller anew, so any number of
// choices leaves memory and stack where they were.
TEST_F(HostileInput, AMillionMenuChoicesInARowKeepMemoryBounded) {
  auto start = std::chrono::steady_clock::now();
  write_file(dir.user_file(), one_account());
  constexpr int kMainChoices = 1'000'000;
  constexpr int kRegistrationVisits = 20'000;
  constexpr int kFunctionChoices = 200'000;
  constexpr int kQueries = 20'000;
  std::string input;
  const char* offered_by_none[] = {"3\n", "-1\n", "abc\n", "99999999999\n", "+7\n"};
  for (int i = 0; i < kMainChoices; ++i) input += offered_by_none[i % 5];
  // Into registration and out again, the account being taken.
  for (int i = 0; i < kRegistrationVisits; ++i) input += "2\n1001\n0\n";
  input += "1\n1001\npw\n";
  for (int i = 0; i < kFunctionChoices; ++i) input += i % 10 == 0 ? "1\n" : "7\n";
  input += "0\n";

  Ran small = run_bank_process(dir.path(), kLoginAndBack, 2, "0\n");
  StreamCounter main_menus(kMainMenuTitle);
  StreamCounter function_menus("**********       功能     **********\n");
  StreamCounter balances("（0-6）；100\n");
  const std::size_t menus = kMainChoices + kRegistrationVisits + 2u;
  Ran r = run_bank_process(dir.path(), input, menus, "0\n", [&](std::string_view piece) {
    main_menus(piece);
    function_menus(piece);
    balances(piece);
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(main_menus.count(), menus);
  EXPECT_EQ(function_menus.count(), kFunctionChoices + 1u);
  EXPECT_EQ(balances.count(), static_cast<std::size_t>(kQueries));
  expect_bounded_memory(r, small);
  EXPECT_EQ(file(), one_account());
  report_figure("hostile input: " + std::to_string(kMainChoices + kFunctionChoices) +
                " menu choices and " + std::to_string(kRegistrationVisits) +
                " visits to registration in one run, " + std::to_string(main_menus.bytes() / kMiB) +
                " MiB of output, peak memory " + std::to_string(r.peak_memory_kib / 1024) +
                " MiB (" + std::to_string(small.peak_memory_kib / 1024) + " MiB for a login) (" +
                seconds_since(start) + ")");
}

std::string without_hashes(const std::optional<std::string>& bytes) {
  if (!bytes) return "<no file>";
  yonghubiao table = read_table(*bytes);
  return (table.damaged ? "<damaged>" : "") + mask_hashes(format_table(table));
}

TEST_F(HostileInput, InputClosedAtEveryRequestOfEveryScreenEndsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  // Every screen and every request, each token on a line of its own.
  const std::vector<std::string> script = {
      "5",                                                        // a choice not offered
      "2",    "1001", "pw1",  "Zhang",  "110101", "1",            // registration, again
      "1001", "1",                                                // a taken account
      "1002", "pw2",  "Li",   "220202", "0",                      // and out
      "1",    "1001", "bad",  "1001",   "pw1",                    // login, failed once
      "9",    "1",                                                // function menu, query
      "2",    "100",  "3",    "30",                               // deposit, withdrawal
      "4",    "1002", "pw2",  "4",      "1001",   "pw1",          // account check twice
      "5",    "1002", "pw2",  "new2",   "1",      "1002", "bad",  // password change twice
      "0",                                                        // (answer ends it)
      "6",    "1002", "new2", "6",      "9999",                   // deletion, unknown
      "0",    "0"};
  // An in-process run notes, at each read, what the dialogue had printed and
  // what the user file held: what a run whose input ended there must show
  // and leave.
  TempDir recorded;
  std::string input;
  for (const std::string& token : script) input += token + "\n";
  ScriptedTerminal terminal(input);
  std::vector<std::string> outputs;
  std::vector<std::optional<std::string>> files;
  terminal.on_each_read([&] {
    outputs.push_back(terminal.output());
    files.push_back(file_exists(recorded.user_file())
                        ? std::optional(read_file(recorded.user_file()))
                        : std::nullopt);
  });
  {
    Console console(terminal);
    run_bank(console, real_file_system(), recorded.user_file());
  }
  // One read for each token; the last, 0 at the main menu, ends the program.
  ASSERT_EQ(outputs.size(), script.size());

  // Each cut in a directory of its own, several at once.
  std::vector<std::future<std::string>> cuts;
  for (std::size_t k = 0; k < script.size(); ++k) {
    cuts.push_back(std::async(std::launch::async, [&, k] {
      TempDir here;
      std::string input;
      for (std::size_t i = 0; i < k; ++i) input += script[i] + "\n";
      Ran r = run_bank_process(here.path(), input);
      std::string where = "input closed before token " + std::to_string(k) + " (" + script[k] + ")";
      if (r.exit_status != 0) return where + ": status " + std::to_string(r.exit_status);
      if (r.output != outputs[k] + "\n") return where + ": output\n" + r.output;
      std::optional<std::string> left;
      if (file_exists(here.user_file())) left = read_file(here.user_file());
      if (without_hashes(left) != without_hashes(files[k])) {
        return where + ": the user file holds\n" + without_hashes(left);
      }
      std::vector<std::string> entries = here.entries();
      if (entries.size() > 1 || (entries.size() == 1 && entries[0] != "用户信息.txt")) {
        return where + ": a file other than the user file is left";
      }
      return std::string();
    }));
    if (cuts.size() % 8 == 0) cuts[cuts.size() - 8].wait();
  }
  for (auto& cut : cuts) EXPECT_EQ(cut.get(), "");
  report_figure("hostile input: standard input closed at each of the " +
                std::to_string(script.size()) +
                " requests of a dialogue through every screen, each ending at once with "
                "status 0 and nothing half-done (" +
                seconds_since(start) + ")");
}

}  // namespace
}  // namespace bank::testing
