// SPDX-License-Identifier: MIT
// Registration and the main menu, driven in-process.
#include "support/dialogue_fixture.h"

namespace bank::testing {
namespace {

// The cases that hold on both stores, and those of the user file's own bytes
// and faults.
using RegistrationTest = StoreTest;
// Each TEST_P below runs once per store listed in the macro. GoogleTest names the suite after the
// alias, so these cases stay apart from those of other suites built on StoreTest.
BANK_ON_BOTH_STORES(RegistrationTest);
using RegistrationFileTest = DialogueTest;

TEST_P(RegistrationTest, ZeroAtTheMainMenuEndsWithNoFile) {
  Dialogue d = run("0\n");
  EXPECT_EQ(d.output, kMainMenu);
  EXPECT_EQ(d.status, 0);
  EXPECT_TRUE(nothing_kept());
}

TEST_P(RegistrationTest, ChoicesTheMenuDoesNotOfferShowItAgain) {
  // "99999999999" does not fit in 32 bits and "1x" starts with a valid choice, yet both must be
  // refused whole. The closing 0 ends the run, so two menus mean exactly one refusal.
  for (std::string choice : {"3", "7", "-1", "100", "abc", "99999999999", "1x"}) {
    Dialogue d = run(choice + "\n0\n");
    EXPECT_EQ(d.output, kMainMenu + kMainMenu) << choice;
  }
  EXPECT_TRUE(nothing_kept());
}

TEST_F(RegistrationFileTest, FirstRegistrationCreatesTheFileWithAHashedPassword) {
  Dialogue d = run("2\n1001\nsecret\nZhang\n110101199001011234\n0\n0\n");
  EXPECT_EQ(d.output, kMainMenu + kLoadFailed + kRegistrationRequests + "注册成功!\n" +
                          kRegisterAgain + kMainMenu);
  std::string bytes = file();
  // The record starts with its own line break and ends without one. That makes 2 + 4 + 1 = 7 bytes
  // before the hash, which takes the next 73, up to the space before the name.
  ASSERT_EQ(bytes.substr(0, 7), "\r\n1001 ");
  std::string hash = bytes.substr(7, 73);
  EXPECT_EQ(bytes, "\r\n1001 " + hash + " Zhang 110101199001011234 0");
  EXPECT_TRUE(is_hash_of(hash, "secret"));
}

TEST_P(RegistrationTest, SignAndLeadingZerosOpenRegistration) {
  // Both forms read as 2. The input stops there, so the output ends at the account request and one
  // more newline.
  for (std::string choice : {"+2", "002"}) {
    remove_accounts();
    Dialogue d = run(choice + "\n");
    EXPECT_EQ(d.output, kMainMenu + kLoadFailed + "请输入银行账户:\n\n") << choice;
  }
}

TEST_P(RegistrationTest, FieldsTypedOnOneLineAreTakenWithoutWaiting) {
  // The last two zeros answer the question about registering again and then the main menu. The
  // requests are still printed although their answers are already there.
  Dialogue d = run("2 1001 secret Zhang 110101 0 0\n");
  EXPECT_EQ(d.output, kMainMenu + kLoadFailed + kRegistrationRequests + "注册成功!\n" +
                          kRegisterAgain + kMainMenu);
  EXPECT_EQ(table().size(), 1u);
}

TEST_P(RegistrationTest, ANameOfTwoWordsFillsTheIdentityNumber) {
  // Whitespace separates the fields, so "San" answers the identity number request and the zeros
  // keep their usual places.
  run("2\n1001\nsecret\nZhang San\n0\n0\n");
  yonghubiao t = table();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t.records[0].xingming, "Zhang");
  EXPECT_EQ(t.records[0].shenfenzheng, "San");
}

TEST_P(RegistrationTest, SecondRegistrationFollowsTheFirstAndTheFileIsReadOnce) {
  // The load message is expected once, before the first registration, and not again before the
  // second.
  Dialogue d = run("2\n1001 pw1 A 11\n1\n1002 pw2 B 22\n0\n0\n");
  EXPECT_EQ(d.output, kMainMenu + kLoadFailed + kRegistrationRequests + "注册成功!\n" +
                          kRegisterAgain + kRegistrationRequests + "注册成功!\n" + kRegisterAgain +
                          kMainMenu);
  yonghubiao t = table();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.records[1].zhanghu, "1002");
  if (store->keeps_the_user_file()) {
    // The last line break in the file must be the one that opens the second record, so nothing
    // follows that record on a line of its own.
    EXPECT_EQ(file().find("\r\n1002 "), file().rfind("\r\n"));
  }
}

TEST_P(RegistrationTest, AnyAnswerButOneReturnsToTheMainMenu) {
  for (std::string answer : {"0", "2", "-1", "x"}) {
    // Accounts last from one round to the next, so each answer gets an account of its own (acct0,
    // acct2, and so on); a repeated one would be refused as taken.
    Dialogue d = run("2\nacct" + answer + " pw n i\n" + answer + "\n0\n");
    // Only the end is compared, because the start differs between rounds: the first finds no
    // accounts to load, the later ones do.
    EXPECT_EQ(d.output.substr(d.output.size() - kMainMenu.size()), kMainMenu) << answer;
    EXPECT_EQ(d.status, 0);
  }
}

TEST_P(RegistrationTest, ATakenAccountIsRefusedRightAfterItIsTyped) {
  given_file("1001 pw Old 11 5\r\n");
  // The 1 after the taken account answers the question about registering again; no password is
  // asked for in between.
  Dialogue d = run("2\n1001\n1\n1002 pw New 22\n0\n0\n");
  EXPECT_EQ(d.output, kMainMenu + kAskAccount + "该账户已存在！\n" + kRegisterAgain +
                          kRegistrationRequests + "注册成功!\n" + kRegisterAgain + kMainMenu);
  yonghubiao t = table();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.records[0].xingming, "Old");
}

TEST_P(RegistrationTest, AnAccountRegisteredEarlierInTheVisitIsTaken) {
  // The account was not there when the visit began, so the check has to cover records added since
  // then.
  Dialogue d = run("2\n1001 pw A 11\n1\n1001\n0\n0\n");
  EXPECT_NE(d.output.find(kAskAccount + "该账户已存在！\n"), std::string::npos);
  EXPECT_EQ(table().size(), 1u);
}

TEST_P(RegistrationTest, OverlongFieldIsRefusedAndAskedAgain) {
  // These sit on either side of the limit: 50 bytes are refused, 49 are kept whole. A refused
  // password is asked for again without going back to the account.
  std::string too_long(50, 'x');
  std::string ok(49, 'y');
  Dialogue d = run("2\n" + too_long + "\n" + ok + "\n" + too_long + "\npw\nn\ni\n0\n0\n");
  EXPECT_EQ(d.output, kMainMenu + kLoadFailed + kAskAccount + "输入过长！\n" + kAskAccount +
                          kAskPassword + "输入过长！\n" + kAskPassword +
                          "请输入姓名:\n请输入身份证号:\n注册成功!\n" + kRegisterAgain + kMainMenu);
  EXPECT_EQ(table().records[0].zhanghu, ok);
}

TEST_P(RegistrationTest, EndOfInputInsideARegistrationAppendsNothing) {
  // Each input stops one field later than the one before, and the last lacks only the identity
  // number.
  for (std::string input : {"2\n", "2\n1001\n", "2\n1001\npw\n", "2\n1001\npw\nname\n"}) {
    remove_accounts();
    Dialogue d = run(input);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.output.back(), '\n') << input;
    EXPECT_EQ(file(), "") << input;
  }
}

TEST_F(RegistrationFileTest, DamagedFileIsNotAppendedTo) {
  // The second record breaks off after its password. The damage is reported only once all the
  // fields have been taken, and the file must keep these exact bytes.
  const std::string damaged = "1001 pw A 11 5\r\n1002 pw";
  given_file(damaged);
  Dialogue d = run("2\n1003 pw C 33\n0\n0\n");
  EXPECT_EQ(d.output,
            kMainMenu + kRegistrationRequests + "用户文件已损坏！\n" + kRegisterAgain + kMainMenu);
  EXPECT_EQ(file(), damaged);
}

TEST_F(RegistrationFileTest, AppendAfterARewriteLeavesAnEmptyLineAndReadsBack) {
  given_file("1001 pw A 11 5\r\n");
  run("2\n1002 pw B 22\n0\n0\n");
  // The old text ends in a line break and the new record begins with one, hence the empty line.
  // The 24 bytes are 14 + 2 + 2 + 5, and the "$" that opens the new hash; the old password stays
  // as it was.
  EXPECT_EQ(file().substr(0, 24), "1001 pw A 11 5\r\n\r\n1002 $");
  EXPECT_EQ(table().size(), 2u);
}

TEST_F(RegistrationFileTest, FileThatCannotBeOpenedForAppendingEndsBeforeTheFirstRequest) {
  // The load message still comes first, so loading is tried before the file is opened for
  // appending.
  fs.fail(FsOp::open_append);
  Dialogue d = run("2\n1001 pw A 11\n0\n0\n");
  EXPECT_EQ(d.output, kMainMenu + kLoadFailed + "文件打开错误!\n");
  EXPECT_EQ(d.status, 0);
}

TEST_F(RegistrationFileTest, FailedAppendEndsTheProgramAndLeavesTheFileAsItWas) {
  given_file("1001 pw A 11 5\r\n");
  // The fault strikes after the fields are taken. No menu follows the message, so the two zeros go
  // unused, and the old bytes alone must remain.
  fs.fail(FsOp::sync);
  Dialogue d = run("2\n1002 pw B 22\n0\n0\n");
  EXPECT_EQ(d.output, kMainMenu + kRegistrationRequests + "文件无法关闭!\n");
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(file(), "1001 pw A 11 5\r\n");
}

}  // namespace
}  // namespace bank::testing
