// SPDX-License-Identifier: MIT
// Password change and account deletion, driven in-process.
#include "support/dialogue_fixture.h"

namespace bank::testing {
namespace {

// The current password is checked before the new one is asked for.
const std::string kCheckRequests = kAskAccount + "请输入原密码:\n";
// Printed in full only when the account and its current password match; after a failed check the
// output stops at kCheckRequests.
const std::string kChangeRequests = kCheckRequests + "请输入新密码:\n";
const std::string kDeletePrompt = "\n\n输入要删除的账户:";

// The base decides where the accounts are kept, so the same helpers serve both stores. It is a
// dependent base, hence the this-> before its members.
template <class Store>
class ManagementFixture : public Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    // A skip or a fatal failure in Store::SetUp() only returns from that function, so it has to be
    // checked here before accounts are written to a store that may not be there.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    a = hashed("pa");
    b = hashed("pb");
    this->given_file("A " + a + " Zhang 11 100\r\nB " + b +
                     " Li 22 200\r\nC clear Wang 33 300\r\n");
  }
  // Runs input at the function menu as account A. The two zeros leave the function menu and then
  // the main menu, so input has to end with the dialogue back at the function menu.
  Dialogue session(const std::string& input) {
    return this->run(login("A", "pa") + input + "0\n0\n");
  }
  bool logs_in(const std::string& zhanghu, const std::string& mima) {
    return this->run(login(zhanghu, mima) + "0\n0\n").output == logged_in() + kMainMenu;
  }
  std::string a, b;
};
// The cases that hold on both stores, and those of the user file's own faults.
using ManagementTest = ManagementFixture<StoreTest>;
BANK_ON_BOTH_STORES(ManagementTest);
using ManagementFileTest = ManagementFixture<DialogueTest>;

TEST_P(ManagementTest, PasswordChangeNeedsTheCurrentPassword) {
  // A is logged in but changes B's password: the right to change comes from B's current password,
  // not from the session. The last 0 declines another change.
  Dialogue d = session("5\nB\npb\nnew-b\n0\n");
  EXPECT_EQ(d.output, logged_in() + kChangeRequests + "修改成功!\n" + kChangeAgain + kFunctionMenu +
                          kMainMenu);
  EXPECT_TRUE(logs_in("B", "new-b"));
  EXPECT_FALSE(logs_in("B", "pb"));
  // Every other field of the record, and every other record, is kept.
  yonghubiao t = table();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.records[1].xingming, "Li");
  EXPECT_EQ(t.records[1].yue, 200);
  EXPECT_EQ(t.records[0].mima, a);
  EXPECT_EQ(t.records[2].mima, "clear");
}

TEST_P(ManagementTest, WrongCurrentPasswordOrUnknownAccountChangesNothing) {
  const std::string before = file();
  // In turn: another account's password, the password in the wrong case, an unknown account, and
  // the account in the wrong case.
  for (std::string pair : {"B pa", "B PB", "nobody pb", "b pb"}) {
    Dialogue d = session("5\n" + pair + "\n0\n");
    EXPECT_EQ(d.output, logged_in() + kCheckRequests + "密码错误\n" + kChangeAgain + kFunctionMenu +
                            kMainMenu)
        << pair;
    EXPECT_EQ(file(), before) << pair;
  }
}

// Only a registration may bring the user file into being: a password change
// after the file went away finds no account and leaves no file.
TEST_P(ManagementTest, PasswordChangeOnAMissingFileCreatesNone) {
  before_reading_line(4, [this] { remove_accounts(); });
  Dialogue d = session("5\nB\npb\n0\n");
  EXPECT_EQ(d.output,
            logged_in() + kCheckRequests + "密码错误\n" + kChangeAgain + kFunctionMenu + kMainMenu);
  EXPECT_FALSE(accounts_exist());
}

TEST_P(ManagementTest, AnswerOneChangesAgainAndKeepsTheFirstChange) {
  Dialogue d = session("5\nB pb nb\n1\nC clear nc\n0\n");
  EXPECT_EQ(d.output, logged_in() + kChangeRequests + "修改成功!\n" + kChangeAgain +
                          kChangeRequests + "修改成功!\n" + kChangeAgain + kFunctionMenu +
                          kMainMenu);
  EXPECT_TRUE(logs_in("B", "nb"));
  EXPECT_TRUE(logs_in("C", "nc"));
}

TEST_P(ManagementTest, SecondChangeOfOneAccountInAVisitNeedsTheNewPassword) {
  // The second change gives nb, which exists only since the first one, so the check has to see
  // what the first change stored.
  session("5\nB pb nb\n1\nB nb nb2\n0\n");
  EXPECT_TRUE(logs_in("B", "nb2"));
}

TEST_P(ManagementTest, AnyAnswerButOneReturnsToTheFunctionMenu) {
  for (std::string answer : {"0", "2", "-1", "x"}) {
    Dialogue d = session("5\nnobody x\n" + answer + "\n");
    EXPECT_EQ(d.output, logged_in() + kCheckRequests + "密码错误\n" + kChangeAgain + kFunctionMenu +
                            kMainMenu)
        << answer;
  }
}

TEST_P(ManagementTest, PasswordChangeOfTheLoggedInAccountKeepsTheLogin) {
  // The 1 at the end queries the balance. A session still tied to the old password would get the
  // answer for a missing account instead of 100.
  Dialogue d = session("5\nA pa na\n0\n1\n");
  EXPECT_EQ(d.output, logged_in() + kChangeRequests + "修改成功!\n" + kChangeAgain + kFunctionMenu +
                          "100\n" + kFunctionMenu + kMainMenu);
}

TEST_P(ManagementTest, PasswordChangeTouchesOnlyTheFirstRecordOfAnAccount) {
  given_file("D " + a + " One 1 1\r\nD " + b + " Two 2 2\r\n");
  // session() logs in as A, which this file lacks. The password pa fits only the first D record,
  // whose hash is a.
  run(login("D", "pa") + "5\nD pa nd\n0\n0\n0\n");
  yonghubiao t = table();
  EXPECT_EQ(t.records[1].mima, b);
  EXPECT_TRUE(logs_in("D", "nd"));
}

TEST_F(ManagementFileTest, PasswordChangeOnADamagedFileWritesNothing) {
  // Bytes after the last line end make the file damaged. The login and the password check still
  // pass; the refusal comes at the write, after the new password was typed.
  const std::string damaged = file() + "tail";
  given_file(damaged);
  Dialogue d = session("5\nB pb nb\n0\n");
  EXPECT_EQ(d.output, logged_in() + kChangeRequests + "用户文件已损坏！\n" + kChangeAgain +
                          kFunctionMenu + kMainMenu);
  EXPECT_EQ(file(), damaged);
}

TEST_F(ManagementFileTest, FailedPasswordChangeEndsTheProgramAndKeepsTheFile) {
  const std::string before = file();
  fs.fail(FsOp::rename);
  Dialogue d = session("5\nB pb nb\n0\n");
  EXPECT_EQ(d.output, logged_in() + kChangeRequests + "文件无法关闭!\n");
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(file(), before);
}

TEST_P(ManagementTest, DeletionOfTheMiddleRecordKeepsTheOthersInOrder) {
  Dialogue d = session("6\nB\npb\n");
  EXPECT_EQ(d.output, logged_in() + kDeletePrompt + kAskPassword + kFunctionMenu + kMainMenu);
  EXPECT_EQ(file(), "A " + a + " Zhang 11 100\r\nC clear Wang 33 300\r\n");
}

TEST_P(ManagementTest, DeletionOfTheOnlyRecordLeavesAnEmptyFile) {
  given_file("A " + a + " Zhang 11 100\r\n");
  session("6\nA\npa\n");
  EXPECT_TRUE(accounts_exist());
  EXPECT_EQ(file(), "");
}

TEST_P(ManagementTest, DeletionOfAnUnknownAccountAsksNoPasswordAndWritesNothing) {
  const std::string before = file();
  // A wrong case and doubled letters: the account has to match exactly, not by prefix.
  for (std::string zhanghu : {"nobody", "b", "BB", "AA"}) {
    Dialogue d = session("6\n" + zhanghu + "\n");
    EXPECT_EQ(d.output,
              logged_in() + kDeletePrompt + "该账户不存在！\n" + kFunctionMenu + kMainMenu)
        << zhanghu;
    EXPECT_EQ(file(), before);
  }
}

TEST_P(ManagementTest, DeletionWithAWrongPasswordWritesNothing) {
  const std::string before = file();
  // pa is right for the logged-in A but not for B: the session gives no right over other records.
  Dialogue d = session("6\nB\npa\n");
  EXPECT_EQ(d.output,
            logged_in() + kDeletePrompt + kAskPassword + "密码错误\n" + kFunctionMenu + kMainMenu);
  EXPECT_EQ(file(), before);
}

TEST_P(ManagementTest, DeletionRemovesTheFirstOfTwoRecordsThenTheSecond) {
  given_file("D " + a + " One 1 1\r\nD " + b + " Two 2 2\r\nE x y z 0\r\n");
  run(login("E", "x") + "6\nD\npa\n");
  yonghubiao t = table();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.records[0].xingming, "Two");
  // With the first D gone, the second is now the first match, so its own password pb is needed.
  run(login("E", "x") + "6\nD\npb\n0\n0\n");
  EXPECT_EQ(table().size(), 1u);
  EXPECT_EQ(table().records[0].zhanghu, "E");
}

TEST_P(ManagementTest, DeletingTheLoggedInAccountStaysInTheFunctionMenu) {
  Dialogue d = session("6\nA\npa\n1\n");
  EXPECT_EQ(d.output, logged_in() + kDeletePrompt + kAskPassword + kFunctionMenu +
                          "该账户不存在！\n" + kFunctionMenu + kMainMenu);
}

TEST_F(ManagementFileTest, FailedDeletionGoesOnAndKeepsTheFile) {
  const std::string before = file();
  // The deletion of a record from a file in the rewrite form formats nothing:
  // its writes are the runs that stand before and after the record.
  for (FsOp op : {FsOp::lock, FsOp::create_temp, FsOp::write, FsOp::rename, FsOp::sync_dir}) {
    fs.fail(op);
    Dialogue d = session("6\nB\npb\n1\n");
    // Shows that the deletion really performs this operation, so no case passes without its fault.
    EXPECT_TRUE(fs.failed()) << fs_op_name(op);
    // Unlike a failed password change, the session goes on, and the query still finds 100.
    EXPECT_EQ(d.output, logged_in() + kDeletePrompt + kAskPassword + "\n\n打开文件失败\n\n" +
                            kFunctionMenu + "100\n" + kFunctionMenu + kMainMenu)
        << fs_op_name(op);
    EXPECT_EQ(file(), before) << fs_op_name(op);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
  }
}

TEST_F(ManagementFileTest, DeletionOnADamagedFileWritesNothing) {
  const std::string damaged = file() + "x";
  given_file(damaged);
  Dialogue d = session("6\nB\npb\n");
  EXPECT_EQ(d.output, logged_in() + kDeletePrompt + kAskPassword + "用户文件已损坏！\n" +
                          kFunctionMenu + kMainMenu);
  EXPECT_EQ(file(), damaged);
}

TEST_P(ManagementTest, DeletionRequestRefusesAnOverlongAccount) {
  // The long answer is consumed whole and asked for again; a rest left in the input would be taken
  // as the account, and nobody as a menu choice.
  Dialogue d = session("6\n" + std::string(50, 'A') + "\nnobody\n");
  EXPECT_EQ(d.output, logged_in() + kDeletePrompt + "输入过长！\n" + kDeletePrompt +
                          "该账户不存在！\n" + kFunctionMenu + kMainMenu);
}

}  // namespace
}  // namespace bank::testing
