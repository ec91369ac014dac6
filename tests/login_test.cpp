// SPDX-License-Identifier: MIT
// Login, the function menu and the account check, driven in-process.
#include "support/dialogue_fixture.h"

namespace bank::testing {
namespace {

template <class Store>
class LoginFixture : public Store {
 protected:
  // One hashed account and one of an older program with a clear-text password.
  void SetUp() override {
    Store::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    hash = hashed("secret");
    this->given_file("\r\n1001 " + hash + " Zhang 11 100\r\nold clear Wang 22 7\r\n");
  }
  std::string hash;
};
// The cases that hold on both stores, and those of the user file's own faults.
using LoginTest = LoginFixture<StoreTest>;
BANK_ON_BOTH_STORES(LoginTest);
using LoginFileTest = LoginFixture<DialogueTest>;

const std::string kWrong = "密码错误\n";

TEST_P(LoginTest, RightPasswordShowsTheFunctionMenuAndZeroGoesBackToTheMainMenu) {
  Dialogue d = run(login("1001", "secret") + "0\n0\n");
  EXPECT_EQ(d.output, logged_in() + kMainMenu);
  EXPECT_EQ(d.status, 0);
}

TEST_P(LoginTest, EveryWrongPairAsksAgainWithNoPauseOnAPipe) {
  given_file("1001 " + hash + " Zhang 11 100\r\n1001 other Li 22 5\r\n");
  for (std::string pair : std::vector<std::string>{"nobody secret", "1001 Secret", "1001 secre",
                                                   "1001 secrets", "1001 other"}) {
    Dialogue d = run("1\n" + pair + "\n1001 secret\n0\n0\n");
    EXPECT_EQ(d.output, kMainMenu + kLoginRequests + kWrong + kLoginRequests + "登录成功\n" +
                            kFunctionMenu + kMainMenu)
        << pair;
  }
}

// Each attempt looks the account up in the file as it is at that attempt: an
// account that another copy of the program registered, or a password that it
// changed, after the login screen opened, counts at once.
TEST_P(LoginTest, EachAttemptSeesTheFileAsItIsThen) {
  const std::string attempt = kLoginRequests + kWrong;
  before_reading_line(3, [this] { given_file(file() + "\r\n2002 " + hashed("pw2") + " Li 22 0"); });
  EXPECT_EQ(run("1\n2002\npw2\n2002\npw2\n0\n0\n").output,
            kMainMenu + attempt + kLoginRequests + "登录成功\n" + kFunctionMenu + kMainMenu);
  SetUp();
  before_reading_line(3, [this] { given_file("1001 " + hashed("changed") + " Zhang 11 100\r\n"); });
  EXPECT_EQ(
      run("1\n1001\nwrong\n1001\nsecret\n1001\nchanged\n0\n0\n").output,
      kMainMenu + attempt + attempt + kLoginRequests + "登录成功\n" + kFunctionMenu + kMainMenu);
}

TEST_P(LoginTest, FailedLoginPausesOnATerminal) {
  Dialogue d = run(login("1001", "wrong") + "1001 secret\n0\n0\n", /*interactive=*/true);
  EXPECT_NE(d.log.find(kWrong + "请按任意键继续. . .[key]\n" + kAskAccount), std::string::npos)
      << d.log;
}

TEST_P(LoginTest, NoUserFileEndsBeforeAnyRequest) {
  remove_accounts();
  Dialogue d = run("1\n1001\nsecret\n");
  EXPECT_EQ(d.output, kMainMenu + kLoadFailed + "文件打开错误!\n");
  EXPECT_EQ(d.status, 0);
  EXPECT_TRUE(nothing_kept());
}

TEST_P(LoginTest, FileWithNoRecordsLetsNobodyIn) {
  given_file("");
  Dialogue d = run("1\n1001 secret\n");
  EXPECT_EQ(d.output, kMainMenu + kLoginRequests + kWrong + kAskAccount + "\n");
}

TEST_P(LoginTest, ClearTextPasswordIsReplacedByItsHashAtLogin) {
  Dialogue d = run(login("old", "clear") + "0\n0\n");
  EXPECT_EQ(d.output, logged_in() + kMainMenu);
  yonghubiao t = table();
  ASSERT_EQ(t.size(), 2u);
  std::string upgraded(t.records[1].mima);
  EXPECT_TRUE(is_hash_of(upgraded, "clear"));
  EXPECT_EQ(file(), "1001 " + hash + " Zhang 11 100\r\nold " + upgraded + " Wang 22 7\r\n");
  EXPECT_EQ(run(login("old", "clear") + "0\n0\n").output, logged_in() + kMainMenu);
}

// The upgrade made, but the answer to its commit lost: the store can only say
// that it may stand. The session goes by the record as it is now, and keeps
// its login where the password typed is the record's: the hash that the
// upgrade wrote, or the clear text still there where it wrote nothing. Where
// the record cannot be read either, both are the session's.
TEST_P(LoginTest, AnUpgradeWhoseAnswerWasLostKeepsTheLogin) {
  struct Case {
    const char* name;
    bool made;
    bool lookup_answers;
  } cases[] = {
      {"made", true, true},
      {"not made", false, true},
      {"made, and no lookup after it answered", true, false},
      {"not made, and no lookup after it answered", false, false},
  };
  for (const Case& c : cases) {
    SetUp();
    const std::string before = file();
    // Only the upgrade's answer is lost, and the lookup right after it.
    int changes = 0, lookups = 0;
    hook = [&](HookedStore& store) {
      store.answer = [&](Outcome* outcome) {
        if (++changes > 1) return;
        EXPECT_EQ(outcome->kind, Outcome::Kind::written);
        if (!c.made) given_file(before);
        *outcome = Outcome::of(Outcome::Kind::may_stand,
                               Status::io_error("database: server closed the connection"));
      };
      store.found = [&](Lookup* lookup) {
        if (changes != 1 || c.lookup_answers || ++lookups > 1) return;
        *lookup = Lookup{Status::io_error("database: no connection to the server"), {}, {}};
      };
    };
    // The balance, a deposit of 5, the balance again.
    Dialogue d = run(login("old", "clear") + "1\n2\n5\n1\n0\n0\n");
    EXPECT_EQ(d.output, logged_in() + "7\n" + kFunctionMenu + "请输入存款金额：12\n" +
                            kFunctionMenu + "12\n" + kFunctionMenu + kMainMenu)
        << c.name;
    EXPECT_EQ(d.errors, "") << c.name;
    const std::string mima(table().records[1].mima);
    EXPECT_TRUE(c.made ? is_hash_of(mima, "clear") : mima == "clear") << c.name << ": " << mima;
  }
}

TEST_F(LoginFileTest, UpgradeThatCannotBeWrittenStillLogsIn) {
  const std::string before = file();
  fs.fail(FsOp::rename);
  Dialogue d = run(login("old", "clear") + "0\n0\n");
  EXPECT_EQ(d.output, logged_in() + kMainMenu);
  EXPECT_EQ(file(), before);
  given_file(before + "damaged tail");
  d = run(login("old", "clear") + "0\n0\n");
  EXPECT_EQ(d.output, logged_in() + kMainMenu);
  EXPECT_EQ(file(), before + "damaged tail");
}

TEST_P(LoginTest, HashedPasswordIsNotRewrittenAtLogin) {
  const std::string before = file();
  run(login("1001", "secret") + "0\n0\n");
  EXPECT_EQ(file(), before);
}

TEST_P(LoginTest, PasswordsOfFortyNineBytesLogInAndLongerOnesAreRefused) {
  given_file("long " + std::string(49, 'p') + " n i 0\r\n");
  Dialogue d = run("1\nlong\n" + std::string(50, 'p') + "\n" + std::string(49, 'p') + "\n0\n0\n");
  EXPECT_EQ(d.output, kMainMenu + kLoginRequests + "输入过长！\n" + kAskPassword + "登录成功\n" +
                          kFunctionMenu + kMainMenu);
}

TEST_P(LoginTest, AccountAndPasswordOnOneLineAreTakenWithoutWaiting) {
  Dialogue d = run("1 1001 secret 0 0\n");
  EXPECT_EQ(d.output, logged_in() + kMainMenu);
}

TEST_P(LoginTest, FunctionMenuShowsAgainForChoicesItDoesNotOffer) {
  for (std::string choice : {"7", "100", "-1", "-2147483648", "x", "4294967297"}) {
    Dialogue d = run(login("1001", "secret") + choice + "\n0\n0\n");
    EXPECT_EQ(d.output, logged_in() + kFunctionMenu + kMainMenu) << choice;
  }
}

TEST_P(LoginTest, EveryOperationReturnsToTheWholeFunctionMenu) {
  // Each choice with just enough input to finish its operation.
  struct Case {
    const char* input;
    std::string shown;
  } cases[] = {
      {"1\n", "100\n"},
      {"2\n5\n", "请输入存款金额：105\n"},
      {"3\n5\n", ""},
      {"4\n1001\nsecret\n", "插入新的账户\n" + kLoginRequests + "登录成功\n"},
      {"5\nnobody\na\n0\n", kAskAccount + "请输入原密码:\n" + kWrong + kChangeAgain},
      {"6\nnobody\n", "\n\n输入要删除的账户:该账户不存在！\n"},
  };
  for (const Case& c : cases) {
    Dialogue d = run(login("1001", "secret") + c.input + "0\n0\n");
    EXPECT_EQ(d.output, logged_in() + c.shown + kFunctionMenu + kMainMenu) << c.input;
  }
}

TEST_P(LoginTest, LeavingTheFunctionMenuNeedsANewLoginToComeBack) {
  Dialogue d = run(login("1001", "secret") + "0\n" + login("1001", "secret") + "0\n0\n");
  EXPECT_EQ(d.output, logged_in() + logged_in() + kMainMenu);
}

TEST_P(LoginTest, AccountCheckSwitchesTheLoginOnlyOnSuccess) {
  given_file("1001 " + hash + " Zhang 11 100\r\n1002 " + hashed("two") + " Li 22 200\r\n");
  const std::string before = file();
  Dialogue d = run(login("1001", "secret") + "4\n1002\nwrong\n1\n4\n1002\ntwo\n1\n0\n0\n");
  EXPECT_EQ(d.output, logged_in() + "插入新的账户\n" + kLoginRequests + kWrong + kFunctionMenu +
                          "100\n" + kFunctionMenu + "插入新的账户\n" + kLoginRequests +
                          "登录成功\n" + kFunctionMenu + "200\n" + kFunctionMenu + kMainMenu);
  EXPECT_EQ(file(), before);
}

TEST_P(LoginTest, AccountCheckOfTheLoggedInAccountChangesNothing) {
  const std::string before = file();
  Dialogue d = run(login("1001", "secret") + "4\n1001\nsecret\n1\n0\n0\n");
  EXPECT_EQ(d.output, logged_in() + "插入新的账户\n" + kLoginRequests + "登录成功\n" +
                          kFunctionMenu + "100\n" + kFunctionMenu + kMainMenu);
  EXPECT_EQ(file(), before);
}

TEST_P(LoginTest, AccountCheckDoesNotUpgradeAClearTextPassword) {
  const std::string before = file();
  run(login("1001", "secret") + "4\nold\nclear\n0\n0\n");
  EXPECT_EQ(file(), before);
}

TEST_P(LoginTest, AccountCheckPausesOnATerminalWhenItFails) {
  Dialogue d = run(login("1001", "secret") + "4\n1001\nbad\n0\n0\n", /*interactive=*/true);
  EXPECT_NE(d.log.find(kWrong + "请按任意键继续. . .[key]\n**********       功能"),
            std::string::npos);
}

// On a terminal, echo goes off as soon as the token before a password is
// read: before the lookup that comes between them, not at the password's
// request after it, so that keys typed during the lookup are not shown. The
// log of the terminal shows each open of the file among its own events.
TEST_F(LoginFileTest, LookupsBeforeAPasswordRequestRunWithEchoOff) {
  struct Case {
    const char* screen;
    std::string input;
    std::string fragment;  // the log from the token's read to the password's request
  } cases[] = {
      {"registration", "2\n1002\n", "请输入银行账户:\n[read][echo off][open]请输入密码:\n"},
      {"deletion", login("1001", "secret") + "6\n1001\n", "[read][echo off][open]请输入密码:\n"},
      {"login", login("1001", "secret"), "请输入银行账户:\n[read][echo off]请输入密码:\n"},
  };
  for (const Case& c : cases) {
    ScriptedTerminal terminal(c.input, /*interactive=*/true);
    fs.before(FsOp::open_read, [&] { terminal.note("[open]"); });
    {
      Console console(terminal);
      run_bank(console, fs, dir.user_file());
    }
    fs.before(FsOp::open_read, nullptr);
    EXPECT_NE(terminal.log().find(c.fragment), std::string::npos) << c.screen << "\n"
                                                                  << terminal.log();
  }
}

TEST_F(LoginFileTest, FailingToCloseTheCheckHandleEndsTheProgram) {
  // The first close is that of the screen's own read, which says nothing that
  // matters; the lookup keeps its file open for the next lookup of the account.
  fs.fail(FsOp::close_read, 2);
  Dialogue d = run(login("1001", "secret") + "0\n0\n");
  EXPECT_EQ(d.output, logged_in() + "文件无法关闭!\n");
  EXPECT_EQ(d.status, 0);
}

}  // namespace
}  // namespace bank::testing
