// SPDX-License-Identifier: MIT
// The built program under a file-size limit (a shell's `ulimit -f`): a change
// that would grow a file past the limit fails like a full disk, and leaves the
// user file byte for byte as it was, instead of the program being killed by
// SIGXFSZ halfway through its write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/hashes.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace bank::testing {
namespace {

struct Ran {
  std::string output;
  ChildProcess::Ended ended;
};

Ran run_bank(const TempDir& dir, const std::string& input,
             std::optional<std::uint64_t> file_size_limit = std::nullopt) {
  ChildProcess child(BANK_BINARY, dir.path(), file_size_limit);
  child.send(input);
  child.close_input();
  ChildProcess::Ended ended = child.wait();
  return {child.output(), ended};
}

// The user file holds some 10,000 records: a limit just above its size leaves
// room for a whole report of the sanitizers in builds that have them, whose
// report files the limit holds for too.
constexpr std::size_t kFileSize = 1 << 20;

class FileSizeLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    hash_ = hashed("pw");
    before_ = "1001 " + hash_ + " Zhang 110101 100\r\n1002 " + hash_ + " Li 220202 -5\r\n";
    for (int zhanghu = 10000; before_.size() < kFileSize; ++zhanghu) {
      before_ += std::to_string(zhanghu) + " " + hash_ + " Zhao 440404 7\r\n";
    }
    write_file(dir_.user_file(), before_);
  }

  // The user file's bytes are `expected`, and nothing else was left beside it.
  void expect_file(const std::string& expected) {
    std::string file = read_file(dir_.user_file());
    // Compared whole; a difference is shown from where it starts.
    auto [at, ignored] = std::mismatch(file.begin(), file.end(), expected.begin(), expected.end());
    EXPECT_TRUE(file == expected) << "the file is " << file.size() << " bytes, not "
                                  << expected.size() << "; it differs from byte "
                                  << (at - file.begin()) << " on: "
                                  << file.substr(static_cast<std::size_t>(at - file.begin()), 120);
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"用户信息.txt"});
  }

  static void expect_ended_with_status_0(const Ran& ran) {
    EXPECT_EQ(ran.ended.exit_status, 0) << "killed by signal " << ran.ended.signal;
  }

  TempDir dir_;
  std::string hash_;
  std::string before_;
};

const std::string kRegistration = "2\n1003\npw3\nWang\n330303\n";

// The new record is some 100 bytes; 20 of them fit under the limit, so its
// write is cut short and the next one fails.
TEST_F(FileSizeLimit, RegistrationPastTheLimitCutsItsRecordBack) {
  Ran ran = run_bank(dir_, kRegistration + "0\n0\n", before_.size() + 20);
  EXPECT_EQ(ran.output, kMainMenu + kRegistrationRequests + "文件无法关闭!\n");
  expect_ended_with_status_0(ran);
  expect_file(before_);

  ran = run_bank(dir_, kRegistration + "0\n0\n");
  EXPECT_EQ(ran.output,
            kMainMenu + kRegistrationRequests + "注册成功!\n" + kRegisterAgain + kMainMenu);
  expect_ended_with_status_0(ran);
  std::string after = read_file(dir_.user_file());
  const std::string start = before_ + "\r\n1003 $y$";
  ASSERT_EQ(after.compare(0, start.size(), start), 0) << after.substr(before_.size());
  EXPECT_EQ(after.substr(after.size() - 14), " Wang 330303 0");
}

// The deposit makes the balance six digits longer: the rewrite does not fit.
TEST_F(FileSizeLimit, DepositPastTheLimitLeavesTheOldFile) {
  const std::string deposit = "1\n1001\npw\n2\n100000000\n";
  const std::string logged_in = kMainMenu + kLoginRequests + "登录成功\n" + kFunctionMenu;
  Ran ran = run_bank(dir_, deposit + "0\n0\n", before_.size() + 2);
  EXPECT_EQ(ran.output, logged_in + "请输入存款金额：文件无法关闭!\n");
  expect_ended_with_status_0(ran);
  expect_file(before_);

  ran = run_bank(dir_, deposit + "0\n0\n");
  EXPECT_EQ(ran.output, logged_in + "请输入存款金额：100000100\n" + kFunctionMenu + kMainMenu);
  expect_ended_with_status_0(ran);
  std::string after = before_;
  after.replace(0, after.find("\r\n"), "1001 " + hash_ + " Zhang 110101 100000100");
  expect_file(after);
}

}  // namespace
}  // namespace bank::testing
