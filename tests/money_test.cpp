// SPDX-License-Identifier: MIT
// Balance query, deposit and withdrawal, driven in-process.
#include "support/dialogue_fixture.h"

namespace bank::testing {
namespace {

template <class Store>
class MoneyFixture : public Store {
 protected:
  // Account "me" logs in with "pw" and starts with the given balance; "other"
  // stands after it so that a test sees whether other records are kept.
  void with_balance(long long yue) {
    hash = hash.empty() ? hashed("pw") : hash;
    this->given_file("me " + hash + " Zhang 11 " + std::to_string(yue) + "\r\nother x Li 22 9\r\n");
  }
  std::string file_with(long long yue) const {
    return "me " + hash + " Zhang 11 " + std::to_string(yue) + "\r\nother x Li 22 9\r\n";
  }
  // Logs in, runs `input` at the function menu, then leaves.
  Dialogue session(const std::string& input) {
    return this->run(login("me", "pw") + input + "0\n0\n");
  }
  std::string around(const std::string& shown) const {
    return logged_in() + shown + kFunctionMenu + kMainMenu;
  }
  std::string hash;
};
// The cases that hold on both stores, and those of the user file's own faults.
using MoneyTest = MoneyFixture<StoreTest>;
BANK_ON_BOTH_STORES(MoneyTest);
using MoneyFileTest = MoneyFixture<DialogueTest>;

TEST_P(MoneyTest, QueryShowsTheBalance) {
  with_balance(0);
  EXPECT_EQ(session("1\n").output, around("0\n"));
  with_balance(-5);
  EXPECT_EQ(session("1\n").output, around("-5\n"));
}

TEST_P(MoneyTest, DepositPrintsAndWritesTheNewBalance) {
  with_balance(0);
  EXPECT_EQ(session("2\n100\n").output, around("请输入存款金额：100\n"));
  EXPECT_EQ(file(), file_with(100));
  EXPECT_EQ(session("1\n").output, around("100\n"));
}

TEST_P(MoneyTest, WithdrawalPrintsNothingAndAllowsTheWholeBalance) {
  with_balance(100);
  EXPECT_EQ(session("3\n30\n").output, around(""));
  EXPECT_EQ(file(), file_with(70));
  EXPECT_EQ(session("3\n70\n").output, around(""));
  EXPECT_EQ(file(), file_with(0));
}

TEST_P(MoneyTest, WithdrawalAboveTheBalanceLeavesTheFileUntouched) {
  with_balance(100);
  const std::string before = file();
  EXPECT_EQ(session("3\n101\n").output, around("账户余额不足\n"));
  EXPECT_EQ(file(), before);
  // A balance below zero from an older file refuses every amount.
  with_balance(-5);
  EXPECT_EQ(session("3\n1\n").output, around("账户余额不足\n"));
  EXPECT_EQ(file(), file_with(-5));
}

TEST_P(MoneyTest, AmountsThatAreNoPositiveWholeNumberAreRefused) {
  with_balance(100);
  const std::string before = file();
  for (std::string amount : {"0", "-30", "-2147483648", "2147483648", "abc", "1.5", "+"}) {
    EXPECT_EQ(session("2\n" + amount + "\n").output, around("请输入存款金额：金额无效！\n"))
        << amount;
    EXPECT_EQ(session("3\n" + amount + "\n").output, around("金额无效！\n")) << amount;
    EXPECT_EQ(file(), before) << amount;
  }
}

TEST_P(MoneyTest, DepositMayNotTakeTheBalanceAboveTheLimit) {
  with_balance(2147483647);
  EXPECT_EQ(session("2\n1\n").output, around("请输入存款金额：超出余额上限！\n"));
  EXPECT_EQ(file(), file_with(2147483647));
  with_balance(-5);
  EXPECT_EQ(session("2\n2147483647\n").output, around("请输入存款金额：2147483642\n"));
  with_balance(0);
  EXPECT_EQ(session("2\n2147483647\n").output, around("请输入存款金额：2147483647\n"));
}

TEST_P(MoneyTest, OnlyTheFirstRecordOfTheAccountIsUsed) {
  with_balance(10);
  given_file(file() + "me " + hash + " Twin 33 50\r\n");
  EXPECT_EQ(session("2\n5\n1\n").output, logged_in() + "请输入存款金额：15\n" + kFunctionMenu +
                                             "15\n" + kFunctionMenu + kMainMenu);
  EXPECT_EQ(file(), file_with(15) + "me " + hash + " Twin 33 50\r\n");
}

TEST_P(MoneyTest, ChangeIsMadeOnTheFileAsItIsWhenWritten) {
  with_balance(100);
  // Another copy of the program deposits while this one waits for the amount.
  before_reading_line(4, [this] { given_file(file_with(500)); });
  EXPECT_EQ(session("2\n1\n").output, around("请输入存款金额：501\n"));
  EXPECT_EQ(file(), file_with(501));
  with_balance(100);
  before_reading_line(4, [this] { given_file(file_with(10)); });
  EXPECT_EQ(session("3\n50\n").output, around("账户余额不足\n"));
  EXPECT_EQ(file(), file_with(10));
}

// A deposit and a withdrawal read their amount before they look the account
// up, under the lock: the missing account is told after the amount.
TEST_P(MoneyTest, AccountDeletedByOtherMeansIsReportedByEveryOperation) {
  struct Case {
    const char* input;
    const char* shown;
  } cases[] = {{"1\n", "该账户不存在！\n"},
               {"2\n5\n", "请输入存款金额：该账户不存在！\n"},
               {"3\n5\n", "该账户不存在！\n"}};
  for (const Case& c : cases) {
    with_balance(100);
    before_reading_line(3, [this] { given_file("other x Li 22 9\r\n"); });
    EXPECT_EQ(session(c.input).output, around(c.shown)) << c.input;
    EXPECT_EQ(file(), "other x Li 22 9\r\n");
  }
  // Nor is a missing file made.
  with_balance(100);
  before_reading_line(3, [this] { remove_accounts(); });
  EXPECT_EQ(session("2\n5\n").output, around(kLoadFailed + "请输入存款金额：该账户不存在！\n"));
  EXPECT_FALSE(accounts_exist());
}

TEST_P(MoneyTest, AccountDeletedInTheMenuIsReportedByEveryOperation) {
  with_balance(100);
  // The amounts typed ahead on the line of the choice are read as amounts,
  // never as the next choice (a 5 there would open the password change).
  Dialogue d = session("6\nme\npw\n1\n2 5\n3 5\n");
  EXPECT_EQ(d.output, logged_in() + "\n\n输入要删除的账户:" + kAskPassword + kFunctionMenu +
                          "该账户不存在！\n" + kFunctionMenu + "请输入存款金额：该账户不存在！\n" +
                          kFunctionMenu + "该账户不存在！\n" + kFunctionMenu + kMainMenu);
  EXPECT_EQ(file(), "other x Li 22 9\r\n");
}

// A session has the right to the record it logged in to, not to its number:
// an account deleted and registered again by someone else with their own
// password, or whose password another copy changed, is not the session's.
// Its money operations answer as for a missing account and write nothing.
TEST_P(MoneyTest, AnAccountTakenOverOrGivenANewPasswordElsewhereIsNotTheSessions) {
  const std::string others = "me " + hashed("theirs") + " Wu 77 5000\r\nother x Li 22 9\r\n";
  const char* inputs[] = {"1\n", "2\n5\n", "3\n4000\n"};
  const char* shown[] = {"该账户不存在！\n", "请输入存款金额：该账户不存在！\n",
                         "该账户不存在！\n"};
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    with_balance(100);
    before_reading_line(3, [&] { given_file(others); });
    EXPECT_EQ(session(inputs[i]).output, around(shown[i])) << inputs[i];
    EXPECT_EQ(file(), others) << inputs[i];
  }
  // The session's own password change keeps its right, as does a login to
  // the new record, by its own password.
  before_line = nullptr;
  with_balance(100);
  Dialogue d = session("5\nme\npw\nnew\n0\n2\n5\n");
  EXPECT_EQ(d.output, logged_in() + "请输入银行账户:\n请输入原密码:\n请输入新密码:\n修改成功!\n" +
                          kChangeAgain + kFunctionMenu + "请输入存款金额：105\n" + kFunctionMenu +
                          kMainMenu);
  given_file(others);
  EXPECT_EQ(run(login("me", "theirs") + "1\n0\n0\n").output,
            logged_in() + "5000\n" + kFunctionMenu + kMainMenu);
}

// The login's upgrade of a clear-text password changes the record's password
// field; the session goes on with it. Where another copy upgraded it first,
// the password typed is checked against that hash, and the session goes on.
TEST_F(MoneyFileTest, AnUpgradedClearTextPasswordKeepsTheSessionGoing) {
  const std::string input = login("me", "clear") + "2\n5\n0\n0\n";
  given_file("me clear Zhang 11 100\r\n");
  EXPECT_EQ(run(input).output, around("请输入存款金额：105\n"));
  EXPECT_TRUE(is_hash_of(table().records[0].mima, "clear"));
  given_file("me clear Zhang 11 100\r\n");
  // Between this login's lookup and its upgrade, another copy upgrades.
  fs.before(FsOp::lock, [this] {
    fs.before(FsOp::lock, nullptr);
    given_file("me " + hashed("clear") + " Zhang 11 100\r\n");
  });
  EXPECT_EQ(run(input).output, around("请输入存款金额：105\n"));
  EXPECT_EQ(file(), "me " + hashed("clear") + " Zhang 11 105\r\n");
}

TEST_P(MoneyTest, MissingFileAtTheQueryEndsTheProgram) {
  with_balance(100);
  before_reading_line(3, [this] { remove_accounts(); });
  Dialogue d = session("1\n");
  EXPECT_EQ(d.output, logged_in() + kLoadFailed + "文件打开错误!\n");
  EXPECT_EQ(d.status, 0);
}

TEST_F(MoneyFileTest, DamagedFileIsNotRewritten) {
  with_balance(100);
  const std::string damaged = file() + "half a";
  given_file(damaged);
  EXPECT_EQ(session("2\n5\n").output, around("请输入存款金额：用户文件已损坏！\n"));
  EXPECT_EQ(session("3\n5\n").output, around("用户文件已损坏！\n"));
  EXPECT_EQ(file(), damaged);
}

TEST_F(MoneyFileTest, FailedRewriteEndsTheProgramWithoutABalanceAndKeepsTheFile) {
  struct Case {
    FsOp op;
    const char* message;
  } cases[] = {{FsOp::lock, "文件打开错误!"},    {FsOp::create_temp, "文件打开错误!"},
               {FsOp::write, "文件无法关闭!"},   {FsOp::sync, "文件无法关闭!"},
               {FsOp::close, "文件无法关闭!"},   {FsOp::rename, "文件无法关闭!"},
               {FsOp::sync_dir, "文件无法关闭!"}};
  for (const Case& c : cases) {
    with_balance(100);
    const std::string before = file();
    fs.fail(c.op);
    Dialogue d = session("2\n5\n");
    EXPECT_EQ(d.output, logged_in() + "请输入存款金额：" + c.message + "\n") << fs_op_name(c.op);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(file(), before) << fs_op_name(c.op);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"}) << fs_op_name(c.op);
  }
}

}  // namespace
}  // namespace bank::testing
