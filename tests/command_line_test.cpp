// SPDX-License-Identifier: MIT
// The command line's grammar: what each command line asks for, and the
// refusal of everything the program does not know.
#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace bank::testing {
namespace {

using Action = StoreChoice::Action;

// Builds the argument list as main would receive it: the program's name at index 0 and a null
// pointer after the last argument. The null is not counted, hence the minus one: for {"--init"}
// the vector holds three pointers and the count passed is 2. The pointers borrow the strings of
// `args`, which therefore must not change or go away before store_choice returns.
StoreChoice parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"bank"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  return store_choice(static_cast<int>(argv.size()) - 1, argv.data());
}

// Labels a failed row with its command line. The quotes make an empty argument visible and keep
// one with spaces apart from its neighbours: {"--database", ""} becomes bank '--database' ''.
std::string shown(const std::vector<std::string>& args) {
  std::string line = "bank";
  for (const std::string& arg : args) line += " '" + arg + "'";
  return line;
}

// These rows are accepted command lines, so an empty error is expected throughout, and the
// remaining fields say how the line was understood.
TEST(CommandLine, WhatEachCommandLineAsksFor) {
  struct Case {
    // The defaults let a row stop after its last interesting value. A row without a file expects
    // an empty one, and a connection string that is an argument of its own expects offset 0.
    Case(std::vector<std::string> args, Action action, std::optional<std::string> conninfo,
         int conninfo_index = 0, std::size_t conninfo_offset = 0, std::string file = "")
        : args(std::move(args)),
          action(action),
          conninfo(std::move(conninfo)),
          conninfo_index(conninfo_index),
          conninfo_offset(conninfo_offset),
          file(std::move(file)) {}
    std::vector<std::string> args;
    Action action;
    // None means that no connection string is expected in the result, which differs from an empty
    // one: both {"--database", ""} and {"--database="} expect "".
    std::optional<std::string> conninfo;
    // Counts as argv does, with the program's name as 0. For {"--import=a.txt", "--database=x"} it
    // is 2, and a "--" before the string counts too, which makes it 3 for {"--database", "--",
    // "-x"}.
    int conninfo_index;
    // Where the connection string begins inside that argument: 11 after "--database=", which is
    // eleven characters long, and 0 when the string stands alone.
    std::size_t conninfo_offset;
    std::string file;
  } cases[] = {
      {{}, Action::dialogue, std::nullopt},
      {{"--"}, Action::dialogue, std::nullopt},
      {{"--database", "dbname=bank"}, Action::dialogue, "dbname=bank", 2},
      {{"--database=dbname=bank"}, Action::dialogue, "dbname=bank", 1, 11},
      {{"--database=a=b c=d"}, Action::dialogue, "a=b c=d", 1, 11},
      {{"--database", ""}, Action::dialogue, "", 2},
      {{"--database="}, Action::dialogue, "", 1, 11},
      {{"--database", "--", "-x"}, Action::dialogue, "-x", 3},
      {{"--database", "x", "--"}, Action::dialogue, "x", 2},
      {{"--database", "x", "--init"}, Action::init, "x", 2},
      {{"--init", "--database", "x"}, Action::init, "x", 3},
      {{"--database", "x", "--import", "a.txt"}, Action::import, "x", 2, 0, "a.txt"},
      {{"--import=a.txt", "--database=x"}, Action::import, "x", 2, 11, "a.txt"},
      {{"--export", "a.txt", "--database", "x"}, Action::export_, "x", 4, 0, "a.txt"},
      {{"--database", "x", "--export", "-"}, Action::export_, "x", 2, 0, "-"},
      {{"--database", "x", "--import", "-"}, Action::import, "x", 2, 0, "-"},
      {{"--database", "x", "--export", "--", "-a.txt"}, Action::export_, "x", 2, 0, "-a.txt"},
      {{"--database", "x", "--export", "--", "--init"}, Action::export_, "x", 2, 0, "--init"},
      {{"--database", "x", "--export=-a.txt"}, Action::export_, "x", 2, 0, "-a.txt"},
      {{"--database", "x", "--export=--"}, Action::export_, "x", 2, 0, "--"},
      {{"--database", "x", "--export", "用户信息.txt"}, Action::export_, "x", 2, 0, "用户信息.txt"},
      {{"--help"}, Action::help, std::nullopt},
      {{"--version"}, Action::version, std::nullopt},
      // The first of them decides, and what follows is not looked at, as
      // with GNU's programs; so are arguments before it that are no options.
      {{"--help", "--version"}, Action::help, std::nullopt},
      {{"--version", "--help"}, Action::version, std::nullopt},
      {{"--help", "--bogus"}, Action::help, std::nullopt},
      {{"foo", "--help"}, Action::help, std::nullopt},
      {{"--export", "x", "--version"}, Action::version, std::nullopt},
  };
  for (const Case& c : cases) {
    StoreChoice choice = parse(c.args);
    EXPECT_EQ(choice.error, "") << shown(c.args);
    EXPECT_EQ(choice.action, c.action) << shown(c.args);
    EXPECT_EQ(choice.conninfo, c.conninfo) << shown(c.args);
    // Index and offset have a meaning only together with a connection string, so rows that expect
    // none leave them unchecked.
    if (c.conninfo) {
      EXPECT_EQ(choice.conninfo_index, c.conninfo_index) << shown(c.args);
      EXPECT_EQ(choice.conninfo_offset, c.conninfo_offset) << shown(c.args);
    }
    // Compared in every row, also where no file is expected: {"--export", "x", "--version"} must
    // not hand on the "x".
    EXPECT_EQ(choice.file, c.file) << shown(c.args);
  }
}

// The rows fix the exact wording and also which argument is blamed: {"foo", "bar"} names the
// first. An unknown long option is quoted only up to its "=", and a password in a stray argument
// is replaced by asterisks, so neither row's password reaches the message. The escape byte comes
// out as "?", which keeps it from acting on a terminal.
TEST(CommandLine, EveryArgumentItDoesNotKnowIsRefused) {
  struct Case {
    std::vector<std::string> args;
    // The bare message, without the "bank: " in front and the hint after it, which
    // usage_error_lines adds.
    std::string error;
  } cases[] = {
      {{"--databse", "dbname=bank"}, "unrecognized option '--databse'"},
      {{"--databse=dbname=bank password=secret"}, "unrecognized option '--databse'"},
      {{"--data", "x"}, "unrecognized option '--data'"},
      {{"--HELP"}, "unrecognized option '--HELP'"},
      {{"--helpme"}, "unrecognized option '--helpme'"},
      {{"---database", "x"}, "unrecognized option '---database'"},
      {{"--bogus", "--help"}, "unrecognized option '--bogus'"},
      {{"--\x1b[31m"}, "unrecognized option '--?[31m'"},
      {{"-d", "bank"}, "invalid option -- 'd'"},
      {{"-h"}, "invalid option -- 'h'"},
      {{"-V"}, "invalid option -- 'V'"},
      {{"-dbank"}, "invalid option -- 'd'"},
      {{"dbname=bank"}, "unexpected argument 'dbname=bank'"},
      {{"dbname=bank password=secret"}, "unexpected argument 'dbname=bank password=******'"},
      {{"foo"}, "unexpected argument 'foo'"},
      {{""}, "unexpected argument ''"},
      {{"-"}, "unexpected argument '-'"},
      {{"help"}, "unexpected argument 'help'"},
      {{"--", "foo"}, "unexpected argument 'foo'"},
      {{"--", "--help"}, "unexpected argument '--help'"},
      {{"--database", "x", "extra"}, "unexpected argument 'extra'"},
      {{"foo", "bar"}, "unexpected argument 'foo'"},
      {{"--database", "x", "--import", "a", "b"}, "unexpected argument 'b'"},
      {{"--export", "x"}, "--export needs --database"},
      {{"--import", "x"}, "--import needs --database"},
      {{"--init"}, "--init needs --database"},
      {{"--database"}, "--database needs a connection string"},
      {{"--database", "--import", "a.txt"}, "--database needs a connection string"},
      {{"--database", "--"}, "--database needs a connection string"},
      {{"--database", "-x"}, "--database needs a connection string"},
      {{"--database", "x", "--import"}, "--import needs a file"},
      {{"--database", "x", "--import="}, "--import needs a file"},
      {{"--database", "x", "--import", ""}, "--import needs a file"},
      {{"--database", "x", "--export", "--init"}, "--export needs a file"},
      {{"--database", "x", "--export", "--"}, "--export needs a file"},
      {{"--database", "x", "--export", "-o"}, "--export needs a file"},
      {{"--help=x"}, "option '--help' doesn't allow an argument"},
      {{"--version="}, "option '--version' doesn't allow an argument"},
      {{"--database", "x", "--init=yes"}, "option '--init' doesn't allow an argument"},
      {{"--database", "x", "--database", "y"}, "--database may be given only once"},
      {{"--database", "x", "--import", "a", "--export", "b"},
       "only one of --init, --import and --export may be given"},
      {{"--database", "x", "--init", "--init"},
       "only one of --init, --import and --export may be given"},
  };
  // Only the message is compared; what the other fields hold after a refusal is left open here.
  for (const Case& c : cases) {
    StoreChoice choice = parse(c.args);
    EXPECT_EQ(choice.error, c.error) << shown(c.args);
  }
}

TEST(CommandLine, AUsageErrorPointsToTheHelp) {
  EXPECT_EQ(usage_error_lines("unrecognized option '--x'"),
            "bank: unrecognized option '--x'\nTry 'bank --help' for more information.\n");
}

TEST(CommandLine, OnlyHelpAndVersionHaveATextAndTheHelpFitsATerminal) {
  StoreChoice help;
  help.action = Action::help;
  std::optional<std::string> text = command_line_text(help);
  // Stops the test when there is no text, because the lines below dereference it.
  ASSERT_TRUE(text);
  for (const char* option : {"--database CONNINFO", "--init", "--import FILE", "--export FILE"}) {
    EXPECT_NE(text->find(option), std::string::npos) << option;
  }
  // 80 columns, where a Chinese character (three bytes in UTF-8) takes two.
  std::size_t start = 0;
  for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text->substr(start, end - start);
    std::size_t columns = 0;
    // Counts columns from the bytes of UTF-8: a continuation byte (10xxxxxx) adds 0, a lead byte
    // from 0xE0 up adds 2, anything else 1. The character 用 is E7 94 A8, so it adds 2 + 0 + 0. The
    // byte must be unsigned: as a negative char it would never reach 0xE0, and the character would
    // count as one column.
    for (unsigned char c : line) columns += (c & 0xC0) == 0x80 ? 0 : (c >= 0xE0 ? 2 : 1);
    EXPECT_LE(columns, 80u) << line;
  }
  // These actions do work instead of printing a text, so the result must be empty for them.
  for (Action action : {Action::dialogue, Action::init, Action::import, Action::export_}) {
    StoreChoice other;
    other.action = action;
    EXPECT_FALSE(command_line_text(other));
  }
}

}  // namespace
}  // namespace bank::testing
