// SPDX-License-Identifier: MIT
#include "platform/console.h"

#include <gtest/gtest.h>

#include "support/printers.h"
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
  // ASCII reads alike whatever the keyboard's encoding.
  for (ConsoleEncoding keyboard : {ConsoleEncoding::utf8, ConsoleEncoding::gbk}) {
    for (const Case& c : cases) {
      ScriptedTerminal terminal(std::string(c.token) + " next\n");
      Console console(terminal, keyboard);
      EXPECT_EQ(console.read_integer(), c.value) << c.token;
      // The whole token is consumed, valid or not.
      std::string next;
      console.read_token(&next, 49);
      EXPECT_EQ(next, "next") << c.token;
    }
  }
}

// Chinese input methods type full-width digits and signs; each reads as its
// ASCII form, in the keyboard's own encoding only, and nothing else does.
TEST(Console, FullWidthDigitsAndSignsReadAsAsciiInTheKeyboardsEncoding) {
  constexpr ConsoleEncoding utf8 = ConsoleEncoding::utf8;
  constexpr ConsoleEncoding gbk = ConsoleEncoding::gbk;
  struct Case {
    ConsoleEncoding keyboard;
    const char* token;
    std::optional<std::int32_t> value;
  } cases[] = {
      {utf8, "５０", 50},
      {utf8, "\xEF\xBC\x95\xEF\xBC\x90", 50},
      {utf8, "－５", -5},
      {utf8, "＋２", 2},
      {utf8, "０", 0},
      {utf8, "－０", 0},
      {utf8, "００２", 2},
      {utf8, "+５0", 50},
      {utf8, "５0０", 500},
      {utf8, "-５", -5},
      {utf8, "－5", -5},
      {utf8, "２１４７４８３６４７", 2147483647},
      {utf8, "－２１４７４８３６４８", -2147483648},
      {utf8, "２１４７４８３６４８", std::nullopt},
      {utf8, "５－", std::nullopt},
      {utf8, "＋－１", std::nullopt},
      {utf8, "+＋１", std::nullopt},
      {utf8, "＋", std::nullopt},
      {utf8, "１．５", std::nullopt},
      {utf8, "，", std::nullopt},
      {utf8, "ｐ", std::nullopt},          // EF BD 90: the last byte of ０ after another
      {utf8, "５\xEF\xBC", std::nullopt},  // a form cut short by the token's end
      {utf8, "５\xEF", std::nullopt},
      {utf8, "\xEF\xBC５", std::nullopt},
      {utf8, "\xA3\xB5\xA3\xB0", std::nullopt},  // ５０ in GBK
      {gbk, "\xA3\xB5\xA3\xB0", 50},
      {gbk, "\xA3\xAD\xA3\xB5", -5},
      {gbk, "\xA3\xAB\xA3\xB2", 2},
      {gbk, "+\xA3\xB5\x30", 50},  // +５0
      {gbk, "\xA3\xAD\x37", -7},   // －7
      {gbk, "\xA3\xB2\xA3\xB1\xA3\xB4\xA3\xB7\xA3\xB4\xA3\xB8\xA3\xB3\xA3\xB6\xA3\xB4\xA3\xB7",
       2147483647},
      {gbk, "\xA3\xB5\xA3\xAD", std::nullopt},
      {gbk, "\xA3\xAE", std::nullopt},  // ．
      {gbk, "\xA3\xC1", std::nullopt},  // Ａ
      {gbk, "\xA3\xB5\xA3", std::nullopt},
      {gbk, "\xB0\xA3\xB5", std::nullopt},  // A3 as the second byte of another character
      {gbk, "５０", std::nullopt},          // in UTF-8
  };
  for (const Case& c : cases) {
    const char* shown = c.keyboard == gbk ? "GBK " : "UTF-8 ";
    ScriptedTerminal terminal(std::string(c.token) + " next\n");
    Console console(terminal, c.keyboard);
    EXPECT_EQ(console.read_integer(), c.value) << shown << c.token;
    std::string next;
    console.read_token(&next, 49);
    EXPECT_EQ(next, "next") << shown << c.token;
  }
}

TEST(Console, TextFieldsKeepFullWidthDigitsAsTyped) {
  for (ConsoleEncoding keyboard : {ConsoleEncoding::utf8, ConsoleEncoding::gbk}) {
    ScriptedTerminal terminal("５０ \xA3\xB5\xA3\xB0\n");
    Console console(terminal, keyboard);
    std::string token;
    console.read_token(&token, 49);
    EXPECT_EQ(token, "５０");
    console.read_token(&token, 49);
    EXPECT_EQ(token, "\xA3\xB5\xA3\xB0");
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

// Echo goes off as soon as the token before a secret is read, where work
// comes before the secret's request; the secret is then read unechoed. A
// read of anything else, and the end of the program, turn echo on again.
TEST(Console, EchoGoesOffAheadOfASecretAndComesBackForAnyOtherRead) {
  {
    ScriptedTerminal terminal("account\nsecret\n", /*interactive=*/true);
    Console console(terminal);
    std::string token;
    console.read_token(&token, 49);
    console.hide_next_token();
    console.print_line("请输入密码:");
    console.read_token(&token, 49, Console::Echo::off_on_terminal);
    console.flush();
    EXPECT_EQ(token, "secret");
    EXPECT_TRUE(console.last_token_hidden());
    EXPECT_EQ(terminal.log(), "[read][echo off]请输入密码:\n[read][echo on]\n");
  }
  {
    // The account is taken: no password is asked for, and the next request
    // reads with echo on.
    ScriptedTerminal terminal("account\n0\n", /*interactive=*/true);
    Console console(terminal);
    std::string token;
    console.read_token(&token, 49);
    console.hide_next_token();
    console.print_line("该账户已存在！");
    EXPECT_EQ(console.read_integer(), 0);
    EXPECT_EQ(terminal.log(), "[read][echo off][echo on]该账户已存在！\n[read]");
  }
  {
    ScriptedTerminal terminal("account\n", /*interactive=*/true);
    {
      Console console(terminal);
      std::string token;
      console.read_token(&token, 49);
      console.hide_next_token();
    }
    EXPECT_EQ(terminal.log(), "[read][echo off][echo on]");
  }
  {
    // A secret typed ahead on the token's line was shown already.
    ScriptedTerminal terminal("account secret\n", /*interactive=*/true);
    Console console(terminal);
    std::string token;
    console.read_token(&token, 49);
    console.hide_next_token();
    console.read_token(&token, 49, Console::Echo::off_on_terminal);
    EXPECT_FALSE(console.last_token_hidden());
    EXPECT_EQ(terminal.log(), "[read]");
  }
  {
    ScriptedTerminal terminal("account\nsecret\n");
    Console console(terminal);
    std::string token;
    console.read_token(&token, 49);
    console.hide_next_token();
    EXPECT_EQ(terminal.log(), "") << "no terminal, no echo to turn off";
  }
  {
    // A secret after which another comes, with work between them: echo stays
    // off from the first request to the end of the second secret.
    ScriptedTerminal terminal("old\nnew\n", /*interactive=*/true);
    Console console(terminal);
    std::string token;
    console.read_token(&token, 49, Console::Echo::off_then_hidden);
    console.print_line("请输入新密码:");
    console.read_token(&token, 49, Console::Echo::off_on_terminal);
    console.flush();
    EXPECT_EQ(token, "new");
    EXPECT_EQ(terminal.log(), "[echo off][read]\n请输入新密码:\n[read][echo on]\n");
  }
}

// A progress line on a terminal's standard error is written over in place and
// erased at the end; a line of its own on standard error erases it first.
// Where standard error is no terminal, nothing is written at all.
TEST(Console, ProgressIsWrittenOverInPlaceOnATerminalOnly) {
  ScriptedTerminal plain("");
  Console quiet(plain);
  quiet.show_progress("正在写入用户文件……50%");
  quiet.end_progress();
  EXPECT_EQ(plain.errors(), "");

  ScriptedTerminal terminal("");
  terminal.errors_go_to_a_terminal();
  Console console(terminal);
  console.print_prompt("请输入存款金额：");
  console.show_progress("正在写入用户文件……5%");
  console.show_progress("正在写入用户文件……60%");
  console.end_progress();
  console.end_progress();
  console.show_progress("正在写入用户文件……1%");
  console.print_error_line("bank: 用户信息.txt: the cause");
  EXPECT_EQ(terminal.errors(),
            "\r正在写入用户文件……5%\x1b[K\r正在写入用户文件……60%\x1b[K\r\x1b[K"
            "\r正在写入用户文件……1%\x1b[K\r\x1b[Kbank: 用户信息.txt: the cause\n");
  EXPECT_EQ(terminal.output(), "请输入存款金额：");
}

// The console tells its terminal while a progress line stands, so that a
// signal can erase it.
TEST(Console, ATerminalKnowsWhileAProgressLineStands) {
  ScriptedTerminal terminal("");
  terminal.errors_go_to_a_terminal();
  Console console(terminal);
  console.show_progress("正在写入用户文件……5%");
  EXPECT_TRUE(terminal.line_in_place());
  console.end_progress();
  EXPECT_FALSE(terminal.line_in_place());
  console.show_progress("正在写入用户文件……6%");
  console.print_line("105");
  console.flush();
  EXPECT_FALSE(terminal.line_in_place()) << "the dialogue's text erases it";
}

// Where the program ends by itself, what was typed and not read is
// discarded as the console goes, after its last output; not otherwise.
TEST(Console, UnreadInputIsDiscardedAtTheEndOnlyWhereAsked) {
  for (bool asked : {false, true}) {
    ScriptedTerminal terminal("typed\nahead\n", /*interactive=*/true);
    {
      Console console(terminal);
      std::string token;
      console.read_token(&token, 49);
      if (asked) console.discard_unread_input_at_end();
      console.print_line("文件打开错误!");
      EXPECT_FALSE(terminal.input_discarded()) << "not before the end";
    }
    EXPECT_EQ(terminal.input_discarded(), asked);
    if (asked) {
      EXPECT_EQ(terminal.output_before_discarding(), terminal.output().size());
    }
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
