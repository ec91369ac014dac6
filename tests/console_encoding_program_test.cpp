// SPDX-License-Identifier: MIT
// The built program under the locales of the environment, as the C library
// finds them: a GBK console gets GBK texts and a GBK-named user file, every
// other console UTF-8.
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace bank::testing {
namespace {

const std::string kUtf8Name = "用户信息.txt";
const std::string kGbkName = "\xD3\xC3\xBB\xA7\xD0\xC5\xCF\xA2.txt";

// The expectation, made by the C library's iconv in one call and independent
// of the program's own conversion.
std::string iconv_gbk(const std::string& utf8) {
  iconv_t cd = ::iconv_open("GBK", "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << "no GBK converter";
  std::string in = utf8;
  std::string out(in.size() * 2 + 16, '\0');
  char* from = in.data();
  std::size_t from_left = in.size();
  char* to = out.data();
  std::size_t to_left = out.size();
  EXPECT_NE(::iconv(cd, &from, &from_left, &to, &to_left), static_cast<std::size_t>(-1));
  ::iconv_close(cd);
  out.resize(out.size() - to_left);
  return out;
}

ProcessResult run_bank_with(const TempDir& dir, const std::string& input,
                            const std::vector<std::string>& env) {
  return run_process(BANK_BINARY, dir.path(), input, &env);
}

TEST(ConsoleEncodingProgram, GbkConsoleGetsTheMainMenuInGbk) {
  TempDir dir;
  ProcessResult r = run_bank_with(dir, "0\n", {"LANG=zh_CN.GBK"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, iconv_gbk(kMainMenu));
  EXPECT_NE(r.output, kMainMenu);
  EXPECT_TRUE(dir.entries().empty());
}

const std::string kRegistration = "2\n1001 secret Zhang 110101\n0\n0\n";

std::string registration_transcript() {
  return kMainMenu + kLoadFailed + kRegistrationRequests + "注册成功!\n" + kRegisterAgain +
         kMainMenu;
}

// Registers one account on a console with the environment `env` and checks
// that the texts and the user file's name are in GBK or in UTF-8.
void expect_registration_in(const std::vector<std::string>& env, bool gbk) {
  std::string shown;
  for (const std::string& entry : env) shown += entry + " ";
  TempDir dir;
  ProcessResult r = run_bank_with(dir, kRegistration, env);
  EXPECT_EQ(r.exit_status, 0) << shown;
  std::string expected = registration_transcript();
  EXPECT_EQ(r.output, gbk ? iconv_gbk(expected) : expected) << shown;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{gbk ? kGbkName : kUtf8Name}) << shown;
  EXPECT_EQ(read_file(dir.file(gbk ? kGbkName : kUtf8Name)).substr(0, 7), "\r\n1001 ") << shown;
}

TEST(ConsoleEncodingProgram, EachLocaleGetsItsEncodingAndItsUserFileName) {
  // None of these locales is installed here, or each is installed with the
  // codeset its name gives: the result is the same either way.
  struct Case {
    std::vector<std::string> env;
    bool gbk;
  } cases[] = {
      {{"LANG=zh_CN.GBK"}, true},
      {{"LANG=zh_CN.gb18030"}, true},
      {{"LANG=zh_CN.GB2312"}, true},
      {{"LANG=zh_CN.CP936"}, true},
      {{"LANG=zh_CN"}, true},
      {{"LANG=zh_SG"}, true},
      {{"LC_CTYPE=zh_CN.GBK", "LANG=C.UTF-8"}, true},
      {{"LC_CTYPE=zh_CN", "LANG=C.UTF-8"}, true},
      {{"LC_ALL=zh_CN.GBK", "LANG=C.UTF-8"}, true},
      {{"LC_ALL=", "LANG=zh_CN.GBK"}, true},
      {{"LANG=C.UTF-8"}, false},
      {{"LANG=zh_CN.UTF-8"}, false},
      {{"LANG=zh_TW"}, false},
      {{"LANG=C"}, false},
      {{}, false},
      {{"LC_ALL=C.UTF-8", "LANG=zh_CN.GBK"}, false},
      {{"LC_ALL=C", "LC_CTYPE=zh_CN.GBK"}, false},
      {{"LC_MESSAGES=zh_CN.GBK"}, false},
  };
  for (const Case& c : cases) expect_registration_in(c.env, c.gbk);
}

// Compiles a locale from the C library's sources into `dir`, as `name`.
bool make_locale(const std::string& dir, const std::string& source, const std::string& charmap,
                 const std::string& name) {
  const std::string localedef = "/usr/bin/localedef";
  if (::access(localedef.c_str(), X_OK) != 0) return false;
  run_process(localedef, dir, "", nullptr, {"-i", source, "-f", charmap, dir + "/" + name});
  return file_exists(dir + "/" + name + "/LC_CTYPE");
}

TEST(ConsoleEncodingProgram, AnInstalledLocalesCodesetDecidesOverItsName) {
  // Locales of the test's own, where LOCPATH points: a zh_CN whose codeset is
  // UTF-8 rather than the GB2312 that the name alone would give, and a locale
  // in GBK whose name gives no codeset at all.
  TempDir locales;
  if (!make_locale(locales.path(), "zh_CN", "UTF-8", "zh_CN") ||
      !make_locale(locales.path(), "zh_CN", "GBK", "console")) {
    GTEST_SKIP() << "localedef cannot make the locales (are the C library's locale sources, "
                    "Debian's package locales, installed?)";
  }
  const std::string locpath = "LOCPATH=" + locales.path();
  expect_registration_in({locpath, "LANG=zh_CN"}, false);
  expect_registration_in({locpath, "LANG=console"}, true);
  expect_registration_in({locpath, "LC_ALL=console", "LANG=zh_CN"}, true);
  // Without the locales, each name stands for itself again.
  expect_registration_in({"LANG=zh_CN"}, true);
  expect_registration_in({"LANG=console"}, false);
}

TEST(ConsoleEncodingProgram, HelpIsInTheConsolesEncoding) {
  TempDir dir;
  const std::vector<std::string> args = {"--help"};
  const std::vector<std::string> utf8_env = {"LANG=C.UTF-8"};
  const std::vector<std::string> gbk_env = {"LANG=zh_CN.GBK"};
  ProcessResult utf8 = run_process(BANK_BINARY, dir.path(), "", &utf8_env, args);
  ProcessResult gbk = run_process(BANK_BINARY, dir.path(), "", &gbk_env, args);
  EXPECT_EQ(gbk.exit_status, 0);
  EXPECT_NE(utf8.output.find(kUtf8Name), std::string::npos) << utf8.output;
  EXPECT_EQ(gbk.output, iconv_gbk(utf8.output));
  EXPECT_NE(gbk.output.find(kGbkName), std::string::npos) << gbk.output;
}

TEST(ConsoleEncodingProgram, GbkConsoleReadsOnlyTheGbkNamedFile) {
  // A file made on a UTF-8 console is another file to a GBK console.
  TempDir dir;
  write_file(dir.file(kUtf8Name), "1001 secret Zhang 110101 0\r\n");
  ProcessResult r = run_bank_with(dir, "1\n1001\nsecret\n", {"LANG=zh_CN.GBK"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, iconv_gbk(kMainMenu + kLoadFailed + "文件打开错误!\n"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{kUtf8Name});
}

TEST(ConsoleEncodingProgram, GbkConsoleKeepsTypedBytesAndChangesTheFileAtomically) {
  TempDir dir;
  const std::string gbk_name = "\xD5\xC5\xC8\xFD";  // typed on a GBK console
  std::string input = "2\n1001 secret " + gbk_name + " 110101\n0\n1\n1001\nsecret\n2\n100\n0\n0\n";
  ProcessResult r = run_bank_with(dir, input, {"LC_ALL=zh_CN.GBK"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output.find(gbk_name), std::string::npos);
  std::string bytes = read_file(dir.file(kGbkName));
  ASSERT_EQ(bytes.substr(0, 5), "1001 ");
  EXPECT_EQ(bytes.substr(78), " " + gbk_name + " 110101 100\r\n");
  // The rewrite's temporary file, named after the GBK name, is gone.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{kGbkName});
}

// Chinese input methods type full-width digits and signs. At every integer
// request they read as ASCII, in the console's encoding, while a text field
// keeps them as the bytes typed: here the account number.
TEST(ConsoleEncodingProgram, FullWidthDigitsAnswerIntegerRequestsInEachEncoding) {
  const std::string input =
      "２\n１００１ secret Zhang 110101\n０\n１\n１００１\nsecret\n"
      "２\n＋５0\n３ ２０\n１\n０\n０\n";
  const std::string expected = kMainMenu + kLoadFailed + kRegistrationRequests + "注册成功!\n" +
                               kRegisterAgain + kMainMenu + kLoginRequests + "登录成功\n" +
                               kFunctionMenu + "请输入存款金额：50\n" + kFunctionMenu +
                               kFunctionMenu + "30\n" + kFunctionMenu + kMainMenu;
  for (bool gbk : {false, true}) {
    TempDir dir;
    ProcessResult r = run_bank_with(dir, gbk ? iconv_gbk(input) : input,
                                    {gbk ? "LANG=zh_CN.GBK" : "LANG=C.UTF-8"});
    EXPECT_EQ(r.exit_status, 0) << gbk;
    EXPECT_EQ(r.output, gbk ? iconv_gbk(expected) : expected) << gbk;
    std::string bytes = read_file(dir.file(gbk ? kGbkName : kUtf8Name));
    const std::string account = gbk ? iconv_gbk("１００１") : "１００１";
    EXPECT_EQ(bytes.substr(0, account.size() + 1), account + " ") << gbk;
    EXPECT_EQ(bytes.substr(bytes.size() - 18), " Zhang 110101 30\r\n") << gbk;
  }
}

}  // namespace
}  // namespace bank::testing
