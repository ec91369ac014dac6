// SPDX-License-Identifier: MIT
// The end of input at the one request that is no read of a token: the pause
// after a failed credential check, on a terminal. And which ends of the
// program leave what was typed ahead to the shell.
#include "support/dialogue_fixture.h"

namespace bank::testing {
namespace {

using EndOfInput = StoreTest;
BANK_ON_BOTH_STORES(EndOfInput);

TEST_P(EndOfInput, InputEndingAtThePauseEndsTheProgramAtOnce) {
  const std::string accounts = "1001 " + hashed("pw") + " Zhang 110101 100\r\n";
  for (std::string input : {"1\n1001\nbad\n", "1\n1001\npw\n4\n1001\nbad\n"}) {
    given_file(accounts);
    ScriptedTerminal terminal(input, /*interactive=*/true);
    terminal.keys_run_out();
    int status;
    {
      Console console(terminal);
      status = run_bank_on(console);
    }
    EXPECT_EQ(status, 0) << input;
    const std::string pause_and_end = "密码错误\n请按任意键继续. . .\n";
    const std::string& output = terminal.output();
    ASSERT_GE(output.size(), pause_and_end.size()) << input;
    EXPECT_EQ(output.substr(output.size() - pause_and_end.size()), pause_and_end) << input;
    EXPECT_EQ(file(), accounts) << input;
    if (store->keeps_the_user_file()) {
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
    }
  }
}

// Only an end that the user did not ask for (a screen's failure) discards
// what was typed and not read; the main menu's 0 and the end of input keep
// it for the shell.
TEST_P(EndOfInput, OnlyAnEndByAFailureDiscardsWhatWasTyped) {
  const std::string accounts = "1001 " + hashed("pw") + " Zhang 110101 100\r\n";
  const struct {
    const char* input;
    bool accounts;
    bool discarded;
  } cases[] = {
      {"0\nnext\n", true, false},
      {"1\n1001\npw\n0\n0\nnext\n", true, false},
      {"1\n1001\n", true, false},  // the end of input at the password
      {"1\nnext\n", false, true},  // no accounts: 文件打开错误!
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.accounts) {
      given_file(accounts);
    } else {
      remove_accounts();
    }
    ScriptedTerminal terminal(c.input, /*interactive=*/true);
    {
      Console console(terminal);
      EXPECT_EQ(run_bank_on(console), 0);
    }
    EXPECT_EQ(terminal.input_discarded(), c.discarded) << terminal.output();
  }
}

}  // namespace
}  // namespace bank::testing
