// SPDX-License-Identifier: MIT
// The console's encoding: which locales ask for GBK, as the C library finds
// them, and the conversion of the program's output, which must never touch
// what the user types.
#include "platform/console_encoding.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "store/file/file_store.h"
#include "support/dialogue_fixture.h"

namespace bank::testing {
namespace {

// The user file's name in GBK, as the file system of a GBK console sees it.
const std::string kGbkUserFileName = "\xD3\xC3\xBB\xA7\xD0\xC5\xCF\xA2.txt";

TEST(ConsoleEncoding, TheCodesetOfTheLocaleDecidesAsTheCLibraryFindsIt) {
  const std::optional<std::string> unset;
  const char* const not_installed = nullptr;
  struct Case {
    std::optional<std::string> lc_all, lc_ctype, lang;
    const char* installed_codeset;
    ConsoleEncoding expected;
  } cases[] = {
      // An installed locale's codeset decides, whatever its name says.
      {unset, unset, "zh_CN.GBK", "GBK", ConsoleEncoding::gbk},
      {unset, unset, "zh_CN.GB18030", "GB18030", ConsoleEncoding::gbk},
      {unset, unset, "zh_CN", "GB2312", ConsoleEncoding::gbk},
      {unset, unset, "zh_CN", "UTF-8", ConsoleEncoding::utf8},
      {unset, unset, "my_console", "GBK", ConsoleEncoding::gbk},
      {unset, unset, "zh_CN.UTF-8", "UTF-8", ConsoleEncoding::utf8},
      {unset, unset, "zh_TW", "BIG5", ConsoleEncoding::utf8},
      {unset, unset, "en_US", "ISO-8859-1", ConsoleEncoding::utf8},
      {unset, unset, "C.UTF-8", "UTF-8", ConsoleEncoding::utf8},
      {unset, unset, "C", "ANSI_X3.4-1968", ConsoleEncoding::utf8},
      {unset, unset, "POSIX", "ANSI_X3.4-1968", ConsoleEncoding::utf8},
      {unset, unset, unset, "ANSI_X3.4-1968", ConsoleEncoding::utf8},
      // A name that is not installed: its codeset, in any case and spelling.
      {unset, unset, "zh_CN.GBK", not_installed, ConsoleEncoding::gbk},
      {unset, unset, "zh_CN.gbk", not_installed, ConsoleEncoding::gbk},
      {unset, unset, "zh_CN.GB2312", not_installed, ConsoleEncoding::gbk},
      {unset, unset, "zh_CN.gb18030", not_installed, ConsoleEncoding::gbk},
      {unset, unset, "zh_CN.GB-18030", not_installed, ConsoleEncoding::gbk},
      {unset, unset, "zh_CN.gb_2312", not_installed, ConsoleEncoding::gbk},
      {unset, unset, "zh_CN.CP936", not_installed, ConsoleEncoding::gbk},
      {unset, unset, "zh_CN.cp936", not_installed, ConsoleEncoding::gbk},
      {unset, unset, "zh_CN.GBK@stroke", not_installed, ConsoleEncoding::gbk},
      {unset, unset, "zh_SG.GBK", not_installed, ConsoleEncoding::gbk},
      {unset, unset, "zh_TW.GBK", not_installed, ConsoleEncoding::gbk},
      {unset, unset, ".GBK", not_installed, ConsoleEncoding::gbk},
      {unset, unset, "zh_CN.UTF-8", not_installed, ConsoleEncoding::utf8},
      {unset, unset, "zh_CN.utf8", not_installed, ConsoleEncoding::utf8},
      {unset, unset, "zh_CN.Big5", not_installed, ConsoleEncoding::utf8},
      {unset, unset, "zh_CN.EUC-CN", not_installed, ConsoleEncoding::utf8},
      {unset, unset, "zh_CN.GBKX", not_installed, ConsoleEncoding::utf8},
      {unset, unset, "zh_CN.GB", not_installed, ConsoleEncoding::utf8},
      {unset, unset, "zh_CN.GBK.UTF-8", not_installed, ConsoleEncoding::utf8},
      // A name without a codeset that is not installed: the C library's
      // codeset for it, GB2312 for zh_CN and zh_SG.
      {unset, unset, "zh_CN", not_installed, ConsoleEncoding::gbk},
      {unset, unset, "zh_SG", not_installed, ConsoleEncoding::gbk},
      {unset, unset, "zh_CN@stroke", not_installed, ConsoleEncoding::gbk},
      {unset, unset, "zh_CN.", not_installed, ConsoleEncoding::gbk},
      {unset, unset, "zh_TW", not_installed, ConsoleEncoding::utf8},
      {unset, unset, "zh_HK", not_installed, ConsoleEncoding::utf8},
      {unset, unset, "en_US", not_installed, ConsoleEncoding::utf8},
      {unset, unset, "de_DE@euro", not_installed, ConsoleEncoding::utf8},
      {unset, unset, "zh", not_installed, ConsoleEncoding::utf8},
      {unset, unset, "zh_cn", not_installed, ConsoleEncoding::utf8},
      {unset, unset, "GBK", not_installed, ConsoleEncoding::utf8},
      {unset, unset, "C", not_installed, ConsoleEncoding::utf8},
      {unset, unset, "POSIX", not_installed, ConsoleEncoding::utf8},
      // Variables that are unset or empty name nothing.
      {unset, unset, unset, not_installed, ConsoleEncoding::utf8},
      {"", "", "", not_installed, ConsoleEncoding::utf8},
      {"", "zh_CN.gbk", "C.UTF-8", not_installed, ConsoleEncoding::gbk},
      {"", "", "zh_CN.CP936", not_installed, ConsoleEncoding::gbk},
      // The first of LC_ALL, LC_CTYPE and LANG that is set decides.
      {unset, unset, "zh_CN.GBK", not_installed, ConsoleEncoding::gbk},
      {"C.UTF-8", unset, "zh_CN.GBK", not_installed, ConsoleEncoding::utf8},
      {"zh_CN.GB18030", unset, "C.UTF-8", not_installed, ConsoleEncoding::gbk},
      {"C", "zh_CN.GBK", "zh_CN.GBK", not_installed, ConsoleEncoding::utf8},
      {"zh_CN", "C.UTF-8", "C.UTF-8", not_installed, ConsoleEncoding::gbk},
      {unset, "zh_CN.GBK", "C.UTF-8", not_installed, ConsoleEncoding::gbk},
      {unset, "C.UTF-8", "zh_CN.GBK", not_installed, ConsoleEncoding::utf8},
      {unset, "zh_SG", "en_US", not_installed, ConsoleEncoding::gbk},
      {"zh_TW", "", "zh_CN", not_installed, ConsoleEncoding::utf8},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::optional<std::string>> env = {
        {"LC_ALL", c.lc_all}, {"LC_CTYPE", c.lc_ctype}, {"LANG", c.lang}};
    auto getenv = [&](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() || !it->second ? nullptr : it->second->c_str();
    };
    EXPECT_EQ(console_encoding(getenv, c.installed_codeset), c.expected)
        << "LC_ALL=" << c.lc_all.value_or("(unset)")
        << " LC_CTYPE=" << c.lc_ctype.value_or("(unset)") << " LANG=" << c.lang.value_or("(unset)")
        << " installed codeset " << (c.installed_codeset ? c.installed_codeset : "(none)");
  }
}

// The environment and the locale of this test process, put back afterwards.
class EnvironmentLocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    saved_locale_ = std::setlocale(LC_ALL, nullptr);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::setlocale(LC_ALL, saved_locale_.c_str());
  }

  static constexpr const char* kVariables[] = {"LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LANG",
                                               "LOCPATH"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::string saved_locale_;
};

TEST_F(EnvironmentLocaleTest, OnlyTheCharacterTypeIsTakenFromTheEnvironment) {
  // C.UTF-8 comes with the C library, so it is installed wherever it runs.
  ::setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_EQ(console_encoding_of_environment(), ConsoleEncoding::utf8);
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C.UTF-8");
  EXPECT_STREQ(std::setlocale(LC_MESSAGES, nullptr), "C");
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
}

TEST_F(EnvironmentLocaleTest, ALocaleThatIsNotInstalledIsJudgedByItsName) {
  ::setenv("LANG", "zh_CN.GBK", 1);
  ::setenv("LOCPATH", "/nonexistent", 1);
  EXPECT_EQ(console_encoding_of_environment(), ConsoleEncoding::gbk);
  ::setenv("LANG", "zh_TW", 1);
  EXPECT_EQ(console_encoding_of_environment(), ConsoleEncoding::utf8);
}

std::string to_gbk(std::string_view utf8) {
  GbkEncoder encoder;
  std::string out;
  encoder.convert(utf8, &out);
  return out;
}

TEST(GbkEncoder, ConvertsToTheCodesOfGbk) {
  GbkEncoder encoder;
  ASSERT_TRUE(encoder.ready()) << "the C library's GBK converter (gconv) is missing";
  struct Case {
    const char* utf8;
    const char* gbk;
  } cases[] = {
      {"用户信息.txt", "\xD3\xC3\xBB\xA7\xD0\xC5\xCF\xA2.txt"},
      {"银行", "\xD2\xF8\xD0\xD0"},
      {"（0-2）；",
       "\xA3\xA8"
       "0-2\xA3\xA9\xA3\xBB"},
      {"注册成功!\n", "\xD7\xA2\xB2\xE1\xB3\xC9\xB9\xA6!\n"},
      {"** 12 -5\r\n\t", "** 12 -5\r\n\t"},
      {"", ""},
      // What GBK cannot hold, and what is no UTF-8, is shown as '?'.
      {"a\xF0\x9F\x98\x80z", "a?z"},
      {"a\xFFz", "a?z"},
      {"a\xE9z", "a?z"},
      {"a\xE9\x93z", "a?z"},
      {"a\x93\x93z", "a??z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_gbk(c.utf8), c.gbk) << c.utf8;
  }
}

TEST(GbkEncoder, ACharacterSplitBetweenWritesIsConvertedWhole) {
  const std::string text = kMainMenu + kFunctionMenu;
  const std::string whole = to_gbk(text);
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    GbkEncoder encoder;
    std::string out;
    encoder.convert(std::string_view(text).substr(0, cut), &out);
    encoder.convert(std::string_view(text).substr(cut), &out);
    ASSERT_EQ(out, whole) << "cut at byte " << cut;
  }
}

TEST(GbkEncoder, LongTextIsConvertedWhole) {
  // Longer than the encoder's own buffer, so the conversion runs in steps.
  std::string text;
  for (int i = 0; i < 500; ++i) text += kFunctionMenu;
  std::string one = to_gbk(kFunctionMenu);
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += one;
  EXPECT_EQ(to_gbk(text), expected);
}

TEST(EncodeForConsole, GivesTheUserFileNameInTheConsolesEncoding) {
  EXPECT_EQ(encode_for_console(kUserFileName, ConsoleEncoding::gbk), kGbkUserFileName);
  EXPECT_EQ(encode_for_console(kUserFileName, ConsoleEncoding::utf8), std::string(kUserFileName));
}

// A name is converted exactly or not at all: a near one names another file.
TEST(NameForConsole, ConvertsExactlyBothWaysOrNotAtAll) {
  EXPECT_EQ(name_to_console(kUserFileName, ConsoleEncoding::gbk), kGbkUserFileName);
  EXPECT_EQ(name_from_console(kGbkUserFileName, ConsoleEncoding::gbk), std::string(kUserFileName));
  EXPECT_EQ(name_to_console("/home/a/用户信息.txt.tmp", ConsoleEncoding::gbk),
            "/home/a/" + kGbkUserFileName + ".tmp");
  EXPECT_FALSE(name_to_console("\xF0\x9F\x98\x80.txt", ConsoleEncoding::gbk)) << "no GBK form";
  EXPECT_FALSE(name_to_console("\xFF.txt", ConsoleEncoding::gbk)) << "no UTF-8";
  EXPECT_FALSE(name_from_console("\xFF.txt", ConsoleEncoding::gbk)) << "no GBK";
  // In UTF-8 any bytes pass as they are.
  EXPECT_EQ(name_to_console("\xFF.txt", ConsoleEncoding::utf8), "\xFF.txt");
  EXPECT_EQ(name_from_console("\xFF.txt", ConsoleEncoding::utf8), "\xFF.txt");
}

// What the console tells its terminal beyond the bytes reaches the terminal
// under the conversion: a progress line standing, and the end that discards
// what was typed.
TEST(GbkTerminal, PassesOnTheProgressLineAndTheDiscardingOfInput) {
  ScriptedTerminal scripted("", /*interactive=*/true);
  GbkTerminal terminal(scripted);
  terminal.set_line_in_place(true);
  EXPECT_TRUE(scripted.line_in_place());
  terminal.set_line_in_place(false);
  EXPECT_FALSE(scripted.line_in_place());
  terminal.discard_unread_input();
  EXPECT_TRUE(scripted.input_discarded());
}

// The whole dialogue on a GBK console, in-process.
class GbkDialogueTest : public ::testing::Test {
 protected:
  Dialogue run(const std::string& input, bool interactive = false) {
    ScriptedTerminal scripted(input, interactive);
    GbkTerminal terminal(scripted);
    int status;
    {
      Console console(terminal);
      status = run_bank(console, fs, dir.user_file());
    }
    return {scripted.output(), scripted.log(), status, scripted.errors()};
  }

  TempDir dir;
  // Names in UTF-8, as the program keeps them; in GBK on the disk.
  FaultyFileSystem fs{real_file_system(ConsoleEncoding::gbk)};
  std::string gbk_file = dir.file(kGbkUserFileName);
};

TEST_F(GbkDialogueTest, TypedFieldsReachTheFileAsTypedAndTheOutputIsGbk) {
  // A name typed on a GBK console ("张三"), and one typed in UTF-8: neither is
  // converted, and neither is shown back.
  const std::string gbk_name = "\xD5\xC5\xC8\xFD";
  const std::string utf8_name = "李四";
  Dialogue d = run("2\n1001 pw " + gbk_name + " 110101\n1\n1002 pw2 " + utf8_name + " 220202\n0\n" +
                   login("1001", "pw") + "2\n100\n1\n0\n0\n");
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.output, to_gbk(kMainMenu + kLoadFailed + kRegistrationRequests + "注册成功!\n" +
                             kRegisterAgain + kRegistrationRequests + "注册成功!\n" +
                             kRegisterAgain + logged_in() + "请输入存款金额：100\n" +
                             kFunctionMenu + "100\n" + kFunctionMenu + kMainMenu));
  EXPECT_EQ(d.output.find(gbk_name), std::string::npos);
  yonghubiao table = read_table(read_file(gbk_file));
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.records[0].xingming, gbk_name);
  EXPECT_EQ(table.records[0].yue, 100);
  EXPECT_EQ(table.records[1].xingming, utf8_name);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{kGbkUserFileName});
}

TEST_F(GbkDialogueTest, HiddenPasswordAndPauseWorkThroughTheConversion) {
  write_file(gbk_file, "");
  Dialogue d = run("1\n1001\nwrong\n", /*interactive=*/true);
  // The terminal's modes reach the real terminal; the texts around them are GBK.
  EXPECT_NE(d.log.find("[echo off]" + to_gbk(kAskPassword)), std::string::npos) << d.log;
  EXPECT_NE(d.log.find(to_gbk("密码错误\n请按任意键继续. . .") + "[key]"), std::string::npos)
      << d.log;
}

}  // namespace
}  // namespace bank::testing
