// SPDX-License-Identifier: MIT
// Every single failure of the file system, at every step that a writing path
// of the dialogue takes, leaves every account as it was. The failure points are
// not listed by hand: each path is run once, the seam's log names every call it
// made, and each of those calls is then made to fail in turn.
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "support/dialogue_fixture.h"
#include "support/figures.h"
#include "support/hashes.h"

namespace bank::testing {
namespace {

// What the screens print when step `op` of a change fails, where the program
// ends; none where the failure does no harm and the change goes on. A new
// step of the seam must be placed here: the switch has no default, and this
// file is built with missing cases as errors. A read fails as an open while
// the change looks at the file, and as a close once it writes the new version;
// so does the look at the locked file, which the change takes again right
// after the lock and once more before the rename.
std::optional<std::string> ending_message(FsOp op, bool writing) {
  switch (op) {
    case FsOp::read:
    case FsOp::stat:
      return writing ? "文件无法关闭!" : "文件打开错误!";
    case FsOp::open_read:
    case FsOp::open_append:
    case FsOp::lock:
    case FsOp::create_temp:
      return "文件打开错误!";
    case FsOp::close_read:
    case FsOp::write:
    case FsOp::sync:
    case FsOp::close:
    case FsOp::set_owner:
    case FsOp::rename:
    case FsOp::sync_dir:
      return "文件无法关闭!";
    case FsOp::remove:
      // Only a leftover temporary file is removed before the new version is
      // made; should it stay, creating the new version removes it again.
      return std::nullopt;
    case FsOp::identify:
      // Only a lookup looks at its file, to know it again at the next lookup;
      // where that fails, the file is walked as if it were new.
      return std::nullopt;
  }
  return "?";
}

bool is_plain_read(FsOp op) {
  return op == FsOp::open_read || op == FsOp::read || op == FsOp::close_read ||
         op == FsOp::identify;
}

std::string two_accounts() {
  return "1001 " + hashed("pw1") + " Zhang 110101 100\r\n1002 " + hashed("pw2") +
         " Li 220202 -5\r\n";
}

enum class OnFailure {
  ends_program,  // the message of the failed step, and the program ends
  goes_on,       // the deletion's own message, and the function menu again
  silent,        // the legacy upgrade: nothing shown, the login goes on
};

struct WritingPath {
  std::string name;
  std::string file;   // the user file before
  std::string input;  // the whole dialogue, ending at the main menu with 0
  OnFailure on_failure;
  std::string before_change;    // the output up to the change's outcome
  std::string before_requests;  // registration: the output up to its first request
};

// Test names and failure messages show a path by its name.
void PrintTo(const WritingPath& path, std::ostream* out) { *out << path.name; }

std::vector<WritingPath> writing_paths() {
  const std::string change_requests = "请输入银行账户:\n请输入原密码:\n请输入新密码:\n";
  return {
      {"registration", two_accounts(), "2\n1003\npw3\nWang\n330303\n0\n0\n",
       OnFailure::ends_program, kMainMenu + kRegistrationRequests, kMainMenu},
      {"deposit", two_accounts(), login("1001", "pw1") + "2\n50\n0\n0\n", OnFailure::ends_program,
       logged_in() + "请输入存款金额：", ""},
      {"withdrawal", two_accounts(), login("1001", "pw1") + "3\n30\n0\n0\n",
       OnFailure::ends_program, logged_in(), ""},
      {"password_change", two_accounts(), login("1001", "pw1") + "5\n1002\npw2\nnew2\n0\n0\n0\n",
       OnFailure::ends_program, logged_in() + change_requests, ""},
      {"deletion", two_accounts(), login("1001", "pw1") + "6\n1002\npw2\n0\n0\n",
       OnFailure::goes_on, logged_in() + "\n\n输入要删除的账户:" + kAskPassword, ""},
      {"legacy_upgrade", "1001 pw1 Zhang 110101 100\r\n1002 " + hashed("pw2") + " Li 220202 -5\r\n",
       login("1001", "pw1") + "0\n0\n", OnFailure::silent, "", ""},
  };
}

class FaultInjection : public DialogueTest, public ::testing::WithParamInterface<WritingPath> {
 protected:
  void reset(const std::string& bytes) {
    std::filesystem::remove(dir.user_file() + ".tmp");
    given_file(bytes);
  }
  std::vector<std::string> only_the_user_file() const { return {"用户信息.txt"}; }
};

// The expected transcript when call `op` fails inside the path's change.
std::string expected_output(const WritingPath& path, FsOp op, bool under_lock, bool writing,
                            const std::string& unarmed) {
  std::optional<std::string> message = ending_message(op, writing);
  if (!message) return unarmed;
  switch (path.on_failure) {
    case OnFailure::ends_program:
      return (under_lock ? path.before_change : path.before_requests) + *message + "\n";
    case OnFailure::goes_on:
      return path.before_change + "\n\n打开文件失败\n\n" + kFunctionMenu + kMainMenu;
    case OnFailure::silent:
      return unarmed;
  }
  return "?";
}

TEST_P(FaultInjection, EveryFailedStepLeavesTheFileAsItWasAndTheNextRunWorks) {
  const WritingPath& path = GetParam();
  auto start = std::chrono::steady_clock::now();
  reset(path.file);
  fs.clear_log();
  Dialogue unarmed = run(path.input);
  const std::string after = file();
  ASSERT_NE(after, path.file) << "the path changes nothing";
  ASSERT_EQ(dir.entries(), only_the_user_file());
  const std::vector<FsOp> calls = fs.log();
  const std::vector<bool> under_lock = fs.under_lock();

  int change_points = 0;
  int read_points = 0;
  std::map<FsOp, int> nth_of;
  bool writing = false;  // the new version has been created
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const FsOp op = calls[i];
    const int nth = ++nth_of[op];
    writing = writing || (i > 0 && calls[i - 1] == FsOp::create_temp);
    const bool reading = !under_lock[i] && is_plain_read(op);
    const std::string where = path.name + ": " + fs_op_name(op) + " #" + std::to_string(nth) +
                              (under_lock[i] ? " (under the lock)" : "");
    if (!reading && !under_lock[i]) {
      // Only registration writes outside its transaction: the early check
      // that the file can be opened for appending.
      ASSERT_FALSE(path.before_requests.empty()) << where << " writes outside the lock";
    }
    reset(path.file);
    fs.fail(op, nth);
    Dialogue failed = run(path.input);
    fs.disarm();
    ASSERT_TRUE(fs.failed()) << where << " was not reached again";
    EXPECT_EQ(failed.status, 0) << where;
    EXPECT_EQ(dir.entries(), only_the_user_file()) << where;
    if (reading) {
      // A screen's own read failing changes what the screen sees, not what
      // the file holds: it is whole, before or after the change.
      ++read_points;
      std::string now = mask_hashes(file());
      EXPECT_TRUE(now == mask_hashes(path.file) || now == mask_hashes(after)) << where;
      continue;
    }
    ++change_points;
    EXPECT_EQ(failed.output, expected_output(path, op, under_lock[i], writing, unarmed.output))
        << where;
    if (!ending_message(op, writing)) {
      EXPECT_EQ(mask_hashes(file()), mask_hashes(after)) << where;
      continue;
    }
    EXPECT_EQ(file(), path.file) << where;
    // The next run, with nothing failing, makes the change as if nothing had
    // happened.
    Dialogue again = run(path.input);
    EXPECT_EQ(again.output, unarmed.output) << where;
    EXPECT_EQ(mask_hashes(file()), mask_hashes(after)) << where;
  }
  EXPECT_GT(change_points, 0);
  report_figure("fault injection, " + path.name + ": " + std::to_string(change_points) +
                " failure points of the change and " + std::to_string(read_points) +
                " of the screens' reads, each failed in turn, nothing lost (" +
                seconds_since(start) + ")");
}

INSTANTIATE_TEST_SUITE_P(WritingPaths, FaultInjection, ::testing::ValuesIn(writing_paths()),
                         [](const auto& info) { return info.param.name; });

// A lookup that cannot read the file does not say that the account has no
// record (which would make a right password "密码错误", or let a taken account
// be registered again): the screen fails as its own failed open does. The
// calls are counted from the start of each run: the screens' first steps each
// open the file once (load, then the login's and the check's hold) before the
// lookup opens it and reads it.
TEST_F(DialogueTest, ALookupThatCannotReadTheFileFailsAsTheScreensOpen) {
  struct Case {
    const char* screen;
    std::string input;
    int open_read;  // the lookup's open, and its first read
    int read;
    std::string output;
  } cases[] = {
      {"login", login("1001", "pw1") + "0\n0\n", 3, 1,
       kMainMenu + kLoginRequests + "文件打开错误!\n"},
      {"registration", "2\n1003\npw3\nWang\n330303\n0\n0\n", 2, 1,
       kMainMenu + kAskAccount + "文件打开错误!\n"},
      {"query", login("1001", "pw1") + "1\n0\n0\n", 6, 2, logged_in() + "文件打开错误!\n"},
      {"account check", login("1001", "pw1") + "4\n1002\npw2\n0\n0\n", 6, 2,
       logged_in() + "插入新的账户\n" + kLoginRequests + "文件打开错误!\n"},
      {"deletion", login("1001", "pw1") + "6\n1002\n0\n0\n", 5, 2,
       logged_in() + "\n\n输入要删除的账户:\n\n打开文件失败\n\n" + kFunctionMenu + kMainMenu},
  };
  for (const Case& c : cases) {
    for (auto [op, nth] :
         {std::pair{FsOp::open_read, c.open_read}, std::pair{FsOp::read, c.read}}) {
      given_file(two_accounts());
      fs.fail(op, nth);
      Dialogue d = run(c.input);
      fs.disarm();
      EXPECT_EQ(d.output, c.output) << c.screen << ", " << fs_op_name(op);
      EXPECT_EQ(d.errors, "bank: injected failure of " + std::string(fs_op_name(op)) + "\n")
          << c.screen;
      EXPECT_EQ(file(), two_accounts()) << c.screen;
    }
  }
}

// The writing paths together reach every step of the seam, so that every step
// is failed by the test above; a step that no path takes is dead or untested.
TEST_F(DialogueTest, TheWritingPathsReachEveryStepOfTheSeam) {
  std::set<FsOp> reached;
  for (const WritingPath& path : writing_paths()) {
    std::filesystem::remove(dir.user_file() + ".tmp");
    given_file(path.file);
    fs.clear_log();
    run(path.input);
    reached.insert(fs.log().begin(), fs.log().end());
  }
  for (FsOp op : kAllFsOps) EXPECT_TRUE(reached.count(op)) << fs_op_name(op);
  report_figure("fault injection: the writing paths reach " + std::to_string(reached.size()) +
                " of the seam's " + std::to_string(kAllFsOps.size()) + " steps");
}

}  // namespace
}  // namespace bank::testing
