#include "platform/console.h"

#include <gtest/gtest.h>

#include "support/scripted_terminal.h"

namespace bank {
namespace {

using testing::ScriptedTerminal;

TEST(Console, IntegersFollowTheDecimalRule) {
  struct Case {
    const char* token;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"2", 2},
      {"+2", 2},
      {"002", 2},
      {"-1", -1},
      {"0", 0},
      {"-0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483648},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999", std::nullopt},
      {"000000000000000000000000000000007", 7},
      {"abc", std::nullopt},
      {"1a", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1+", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const Case& c : cases) {
    ScriptedTerminal terminal(std::string(c.token) + " next\n");
    Console console(terminal);
    EXPECT_EQ(console.read_integer(), c.value) << c.token;
    // The whole token is consumed, valid or not.
    std::string next;
    console.read_token(&next, 49);
    EXPECT_EQ(next, "next") << c.token;
  }
}

TEST(Console, TokensSkipEveryKindOfWhitespaceAndTakeTypedAheadInput) {
  ScriptedTerminal terminal("\n\n  \t first second\r\n\v\fthird");
  Console console(terminal);
  std::string token;
  for (const char* expected : {"first", "second", "third"}) {
    ASSERT_EQ(console.read_token(&token, 49), Console::Token::ok);
    EXPECT_EQ(token, expected);
  }
}

TEST(Console, OverlongTokenIsRefusedWholeAndTheNextOneIsRead) {
  std::string exactly49(49, 'x');
  ScriptedTerminal terminal(exactly49 + " " + std::string(50, 'y') + " " +
                            std::string(1 << 20, 'z') + " after\n");
  Console console(terminal);
  std::string token;
  EXPECT_EQ(console.read_token(&token, 49), Console::Token::ok);
  EXPECT_EQ(token, exactly49);
  EXPECT_EQ(console.read_token(&token, 49), Console::Token::too_long);
  EXPECT_EQ(token, "");
  EXPECT_EQ(console.read_token(&token, 49), Console::Token::too_long);
  EXPECT_LE(token.capacity(), 64u) << "an over-long token must not be held";
  EXPECT_EQ(console.read_token(&token, 49), Console::Token::ok);
  EXPECT_EQ(token, "after");
}

TEST(Console, EndOfInputWritesALineEndAndThrows) {
  for (std::string input : {"", "   \n\n"}) {
    ScriptedTerminal terminal(input);
    {
      Console console(terminal);
      console.print_prompt("p:");
      std::string token;
      EXPECT_THROW(console.read_token(&token, 49), ProgramEnd);
    }
    EXPECT_EQ(terminal.output(), "p:\n");
  }
  ScriptedTerminal terminal("");
  Console console(terminal);
  EXPECT_THROW(console.read_integer(), ProgramEnd);
}

TEST(Console, LastTokenBeforeTheEndOfInputCounts) {
  ScriptedTerminal terminal("0");
  Console console(terminal);
  EXPECT_EQ(console.read_integer(), 0);
}

TEST(Console, PromptIsFlushedBeforeTheProgramWaits) {
  ScriptedTerminal terminal("x\n", /*interactive=*/true);
  Console console(terminal);
  console.print_line("line");
  console.print_prompt("prompt:");
  std::string token;
  console.read_token(&token, 49);
  EXPECT_EQ(terminal.log(), "line\nprompt:[read]");
}

// The request is shown only once echo is off, so an answer typed the moment
// it shows is not echoed.
TEST(Console, SecretIsReadUnechoedOnATerminalWithALineEndAfterIt) {
  ScriptedTerminal terminal("\nsecret\n", /*interactive=*/true);
  Console console(terminal);
  console.print_line("请输入密码:");
  std::string token;
  console.read_token(&token, 49, Console::Echo::off_on_terminal);
  console.flush();
  EXPECT_EQ(token, "secret");
  EXPECT_EQ(terminal.log(), "[echo off]请输入密码:\n[read][read][echo on]\n");
}

// A secret typed ahead was shown already, on the line of the request before
// it, or on a line that the program had not read yet: echo stays on, and the
// next, unrelated input shows as it is typed.
TEST(Console, SecretTypedAheadWasShownAlreadyAndEchoStaysOn) {
  struct Case {
    const char* input;
    std::size_t typed_ahead;
    const char* log;
  } cases[] = {{"account secret\n", 0, "[read]"}, {"account\nsecret\n", 15, "[read][read]"}};
  for (const Case& c : cases) {
    ScriptedTerminal terminal(c.input, /*interactive=*/true);
    terminal.typed_ahead(c.typed_ahead);
    Console console(terminal);
    std::string token;
    console.read_token(&token, 49);
    console.read_token(&token, 49, Console::Echo::off_on_terminal);
    console.flush();
    EXPECT_EQ(token, "secret") << c.input;
    EXPECT_FALSE(console.last_token_hidden()) << c.input;
    EXPECT_EQ(terminal.log(), c.log) << c.input;
  }
}

TEST(Console, EchoComesBackAtTheEndOfInput) {
  ScriptedTerminal terminal("", /*interactive=*/true);
  {
    Console console(terminal);
    std::string token;
    EXPECT_THROW(console.read_token(&token, 49, Console::Echo::off_on_terminal), ProgramEnd);
  }
  EXPECT_EQ(terminal.log(), "[echo off][echo on]\n");
}

TEST(Console, SecretIsReadPlainlyWhenInputIsNoTerminal) {
  ScriptedTerminal terminal("secret\n");
  Console console(terminal);
  std::string token;
  console.read_token(&token, 49, Console::Echo::off_on_terminal);
  console.flush();
  EXPECT_EQ(terminal.log(), "");
}

TEST(Console, PauseWaitsForAKeyOnATerminalOnly) {
  ScriptedTerminal tty("", /*interactive=*/true);
  Console on_tty(tty);
  on_tty.pause();
  EXPECT_EQ(tty.log(), "请按任意键继续. . .[key]\n");

  ScriptedTerminal pipe("next\n");
  Console on_pipe(pipe);
  on_pipe.pause();
  std::string token;
  on_pipe.read_token(&token, 49);
  EXPECT_EQ(token, "next") << "the pause must not swallow scripted input";
  EXPECT_EQ(pipe.output(), "");
}

}  // namespace
}  // namespace bank
