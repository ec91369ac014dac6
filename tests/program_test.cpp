// SPDX-License-Identifier: MIT
// The built program, run as a separate process the way a user runs it.
#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <vector>

#include "access/credential.h"
#include "support/child_process.h"
#include "support/hashes.h"
#include "support/process.h"
#include "support/reference_user_file.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace bank::testing {
namespace {

// Runs the built program as a child process in a temporary directory, feeds it the whole input up
// front, then checks its output, its exit status and the files it leaves. One helper passes input
// alone, the other passes arguments too. A case that needs accounts writes the user file
// beforehand or registers them in a first run on the same directory. The concurrent cases start
// several processes on one directory and read the user file after all of them have ended.
ProcessResult run_bank_process(const TempDir& dir, const std::string& input) {
  return run_process(BANK_BINARY, dir.path(), input);
}

TEST(Program, ZeroFirstPrintsOneMenuAndCreatesNoFile) {
  TempDir dir;
  ProcessResult r = run_bank_process(dir, "0\n");
  EXPECT_EQ(r.output, kMainMenu);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(Program, EmptyInputPrintsTheMenuAndALineEnd) {
  TempDir dir;
  ProcessResult r = run_bank_process(dir, "");
  // The extra line end comes from the input ending at a prompt; the case above, which answers 0,
  // has none.
  EXPECT_EQ(r.output, kMainMenu + "\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(Program, RegistrationInAnEmptyDirectory) {
  TempDir dir;
  ::umask(022);
  // 2 opens registration, the next four lines fill its fields, the first 0 declines another
  // registration and the second leaves the main menu.
  ProcessResult r = run_bank_process(dir, "2\n1001\nsecret\nZhang\n110101199001011234\n0\n0\n");
  EXPECT_EQ(r.output, kMainMenu + kLoadFailed + kRegistrationRequests + "注册成功!\n" +
                          kRegisterAgain + kMainMenu);
  EXPECT_EQ(r.exit_status, 0);
  ASSERT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
  std::string bytes = read_file(dir.user_file());
  // Line end 2, "1001 " 5, hash 73, space 1, "Zhang" 5, space 1, identity number 18, " 0" 2: 107
  // bytes. The fixed offsets below rely on this size, hence ASSERT.
  ASSERT_EQ(bytes.size(), 2 + 5 + 73 + 1 + 5 + 1 + 18 + 2);
  std::string hash = bytes.substr(7, 73);
  // An appended record starts with its line end and has none after it.
  EXPECT_EQ(bytes, "\r\n1001 " + hash + " Zhang 110101199001011234 0");
  struct crypt_data data = {};
  // Hashing the password with the stored token as the setting reuses its salt, so a match gives
  // back the same token.
  EXPECT_STREQ(crypt_r("secret", hash.c_str(), &data), hash.c_str());
  struct stat st;
  ASSERT_EQ(::stat(dir.user_file().c_str(), &st), 0);
  // Under umask 022 a file created with the usual 0666 would come out as 0644, so 0600 has to come
  // from the program itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A forgotten password given back by hand, as the manual tells: whoever may
// edit the file writes a new password in clear text over the hash. It logs
// in, and that login hashes it, the file keeping its mode.
TEST(Program, APasswordWrittenInClearTextInPlaceOfTheHashLogsInAndIsHashed) {
  TempDir dir;
  ::umask(022);
  run_bank_process(dir, "2\n1001\nforgotten\nZhang\n110101\n0\n0\n");
  std::string bytes = read_file(dir.user_file());
  // These 10 bytes show that the hash starts at offset 7, so the replacement below swaps the hash
  // and nothing else.
  ASSERT_EQ(bytes.substr(0, 10), "\r\n1001 $y$");
  bytes.replace(7, 73, "newsecret");
  write_file(dir.user_file(), bytes);
  // After the login, 1 shows the balance, then one 0 leaves the function menu and the other the
  // main menu.
  ProcessResult r = run_bank_process(dir, "1\n1001\nnewsecret\n1\n0\n0\n");
  EXPECT_EQ(r.output, kMainMenu + kLoginRequests + "登录成功\n" + kFunctionMenu + "0\n" +
                          kFunctionMenu + kMainMenu);
  EXPECT_EQ(r.exit_status, 0);
  std::string after = read_file(dir.user_file());
  // "1001 " 5, hash 73, " Zhang 110101 0" 15, line end 2: 95 bytes. The login rewrote the file,
  // and the rewritten form has its line end after the record, so the hash now starts at 5 instead
  // of 7.
  ASSERT_EQ(after.size(), 5 + 73 + 15 + 2);
  std::string hash = after.substr(5, 73);
  EXPECT_EQ(after, "1001 " + hash + " Zhang 110101 0\r\n");
  struct crypt_data data = {};
  EXPECT_STREQ(crypt_r("newsecret", hash.c_str(), &data), hash.c_str());
  struct stat st;
  ASSERT_EQ(::stat(dir.user_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Program, ChoiceFollowedByMoreTokensFeedsTheNextReads) {
  TempDir dir;
  write_file(dir.user_file(), "1001 " + hashed("pw") + " Zhang 11 100\r\n");
  // Input is read token by token: 1 logs in with 1001 and pw, 2 deposits 50, and 1 shows the
  // balance. 100 + 50 gives the 150 that is printed once by the deposit and once by the balance
  // choice.
  ProcessResult r = run_bank_process(dir, "1 1001 pw 2 50 1\n0 0\n");
  EXPECT_EQ(r.output, kMainMenu + kLoginRequests + "登录成功\n" + kFunctionMenu +
                          "请输入存款金额：150\n" + kFunctionMenu + "150\n" + kFunctionMenu +
                          kMainMenu);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
}

// libpq is loaded only for --database: a console on the file maps none of it,
// nor of the libraries it brings, through a login and a deposit. libcrypt,
// which the program links, shows that the map was read.
TEST(Program, AConsoleOnTheFileMapsNoLibpq) {
  using namespace std::chrono_literals;
  TempDir dir;
  write_file(dir.user_file(), "1001 " + hashed("pw") + " Zhang 11 100\r\n");
  ChildProcess console(BANK_BINARY, dir.path());
  console.send("1\n1001\npw\n2\n50\n");
  ASSERT_TRUE(console.read_until("请输入存款金额：150\n" + kFunctionMenu, 30s)) << console.output();
  std::ifstream in("/proc/" + std::to_string(console.pid()) + "/maps");
  const std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(maps.find("/libcrypt.so"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("libpq"), std::string::npos) << maps;
  console.send("0\n0\n");
  console.close_input();
  EXPECT_EQ(console.wait().exit_status, 0);
}

TEST(Program, FileErrorEndsWithStatusZero) {
  TempDir dir;
  ProcessResult r = run_bank_process(dir, "1\n1001\npw\n");
  // With no user file the login stops before asking for an account, and the main menu is not shown
  // again.
  EXPECT_EQ(r.output, kMainMenu + kLoadFailed + "文件打开错误!\n");
  EXPECT_EQ(r.exit_status, 0);
}

// With `input` left out the child meets the end of input at once, so a run that did start the
// dialogue would still end.
ProcessResult run_bank_with_args(const TempDir& dir, const std::vector<std::string>& args,
                                 const std::string& input = "") {
  return run_process(BANK_BINARY, dir.path(), input, nullptr, args);
}

TEST(Program, VersionPrintsTheProjectsVersion) {
  TempDir dir;
  // The input would open a registration if the dialogue started, so the exact output below also
  // shows that it did not.
  ProcessResult r = run_bank_with_args(dir, {"--version"}, "2\n1001\n");
  EXPECT_EQ(r.output, "bank " BANK_VERSION "\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(Program, HelpPrintsAShortUsageAndStartsNoDialogue) {
  TempDir dir;
  ProcessResult r = run_bank_with_args(dir, {"--help"}, "2\n1001\n");
  EXPECT_EQ(r.exit_status, 0);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.output.rfind("Usage: bank\n", 0), 0u) << r.output;
  for (const char* part : {"--help", "--version", "用户信息.txt", "man bank"}) {
    EXPECT_NE(r.output.find(part), std::string::npos) << part << " in\n" << r.output;
  }
  EXPECT_EQ(r.output.back(), '\n');
  EXPECT_EQ(r.output.find(kMainMenu), std::string::npos);
  EXPECT_TRUE(dir.entries().empty());
}

// A text that cannot be written is an error, as it is for the system's tools.
TEST(Program, HelpOrVersionThatCannotBeWrittenExitsWithStatusOne) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (const char* option : {"--help", "--version"}) {
    TempDir dir;
    ProcessOptions options;
    // The first word after the script becomes $0 and the next $1, so the shell runs the program
    // with the option. exec puts the program in the shell's place, so the exit status is the
    // program's own. Every write to /dev/full fails with ENOSPC.
    options.args = {"-c", "exec \"$0\" \"$1\" >/dev/full", BANK_BINARY, option};
    options.capture_errors = true;
    ProcessResult r = run_process("/bin/sh", dir.path(), "", options);
    EXPECT_EQ(r.exit_status, 1) << option;
    EXPECT_EQ(r.errors, "bank: write error: No space left on device\n") << option;
    EXPECT_TRUE(dir.entries().empty()) << option;
  }
}

// As with GNU's programs, the first of --help and --version decides, and what
// follows it is not looked at; nor is an argument before it that is no
// option.
TEST(Program, TheFirstOfHelpAndVersionDecides) {
  TempDir dir;
  const std::string help = run_bank_with_args(dir, {"--help"}).output;
  const std::string version = run_bank_with_args(dir, {"--version"}).output;
  struct Case {
    std::vector<std::string> args;
    const std::string& output;
  } cases[] = {
      {{"--help", "foo"}, help},          {{"--help", "--version"}, help},
      {{"--version", "--help"}, version}, {{"foo", "--help"}, help},
      {{"-", "--version"}, version},      {{"--help", "--bogus"}, help},
  };
  for (const Case& c : cases) {
    ProcessResult r = run_bank_with_args(dir, c.args);
    EXPECT_EQ(r.output, c.output) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.exit_status, 0) << c.args[0] << " " << c.args[1];
  }
  EXPECT_TRUE(dir.entries().empty());
}

// A mistyped option must not start the dialogue on a user file that nobody
// else sees: every argument the program does not know is refused, as GNU's
// programs refuse it, before anything is read or written. A user file there
// is not touched.
TEST(Program, EveryArgumentItDoesNotKnowIsRefused) {
  const std::string try_help = "Try 'bank --help' for more information.\n";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--databse", "dbname=bank"}, "bank: unrecognized option '--databse'\n"},
      {{"--databse=dbname=bank password=Secret123"}, "bank: unrecognized option '--databse'\n"},
      {{"--helpme"}, "bank: unrecognized option '--helpme'\n"},
      {{"--HELP"}, "bank: unrecognized option '--HELP'\n"},
      {{"-d", "bank"}, "bank: invalid option -- 'd'\n"},
      {{"-h"}, "bank: invalid option -- 'h'\n"},
      {{"--export", "x"}, "bank: --export needs --database\n"},
      {{"--init"}, "bank: --init needs --database\n"},
      {{"dbname=bank"}, "bank: unexpected argument 'dbname=bank'\n"},
      {{"foo"}, "bank: unexpected argument 'foo'\n"},
      {{""}, "bank: unexpected argument ''\n"},
      {{"help"}, "bank: unexpected argument 'help'\n"},
      {{"-", "x"}, "bank: unexpected argument '-'\n"},
      {{"--", "--help"}, "bank: unexpected argument '--help'\n"},
      {{"用户信息.txt"}, "bank: unexpected argument '用户信息.txt'\n"},
      {{"--version=1"}, "bank: option '--version' doesn't allow an argument\n"},
      {{"--database", "--export", "x"}, "bank: --database needs a connection string\n"},
      {{"--database", "dbname=bank", "--database", "dbname=other"},
       "bank: --database may be given only once\n"},
      {{"--database", "dbname=bank", "--import", "a", "--export", "b"},
       "bank: only one of --init, --import and --export may be given\n"},
  };
  const std::string user_file = "1001 " + hashed("pw") + " Zhang 11 100\r\n";
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += "'" + arg + "' ";
    for (bool with_user_file : {false, true}) {
      TempDir dir;
      if (with_user_file) write_file(dir.user_file(), user_file);
      ProcessOptions options;
      options.args = c.args;
      options.capture_errors = true;
      ProcessResult r =
          run_process(BANK_BINARY, dir.path(), "2\n1001\nsecret\nZhang\n11\n0\n0\n", options);
      EXPECT_EQ(r.errors, c.error + try_help) << shown;
      EXPECT_EQ(r.output, "") << shown;
      EXPECT_EQ(r.exit_status, 2) << shown;
      if (with_user_file) {
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"}) << shown;
        EXPECT_EQ(read_file(dir.user_file()), user_file) << shown;
      } else {
        EXPECT_TRUE(dir.entries().empty()) << shown;
      }
    }
  }
}

// What the refusal quotes comes as it was typed, in the console's encoding,
// as every line on standard error does.
TEST(Program, ARefusalQuotesTheArgumentInTheConsolesEncoding) {
  const std::string gbk_name = "\xD3\xC3\xBB\xA7\xD0\xC5\xCF\xA2.txt";
  TempDir dir;
  const std::vector<std::string> env = {"LANG=zh_CN.GBK"};
  ProcessOptions options;
  options.env = &env;
  options.args = {gbk_name};
  options.capture_errors = true;
  ProcessResult r = run_process(BANK_BINARY, dir.path(), "", options);
  EXPECT_EQ(r.errors, "bank: unexpected argument '" + gbk_name +
                          "'\nTry 'bank --help' for more information.\n");
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_TRUE(dir.entries().empty());
}

// A "--" alone ends the options, and the dialogue needs none.
TEST(Program, ADoubleDashAloneStartsTheDialogue) {
  TempDir dir;
  ProcessResult r = run_bank_with_args(dir, {"--"}, "0\n");
  EXPECT_EQ(r.output, kMainMenu);
  EXPECT_EQ(r.exit_status, 0);
}

// The connection string is read by libpq at the start; without --database
// libpq, and all that it brings, is never loaded.
TEST(Program, TheUserFilesDialogueNeverLoadsLibpq) {
  TempDir dir;
  ChildProcess bank(BANK_BINARY, dir.path());
  ASSERT_TRUE(bank.read_until("请输入操作（0-2）；", std::chrono::seconds(30)));
  const std::string maps = read_file("/proc/" + std::to_string(bank.pid()) + "/maps");
  EXPECT_NE(maps.find("libc.so"), std::string::npos);
  EXPECT_EQ(maps.find("libpq"), std::string::npos);
  bank.send("0\n");
  bank.close_input();
  EXPECT_EQ(bank.wait().exit_status, 0);
}

// The money operations, each from a fresh file: what is shown between the
// login and the return to the main menu, and the file afterwards.
TEST(Program, MoneyOperations) {
  const std::string h = hashed("pw");
  // An account that nobody logs in to. Its clear-text password and its balance must come through
  // another account's rewrite unchanged.
  const std::string other = "o x Li 22 9\r\n";
  auto me = [&](const std::string& yue) { return "me " + h + " Zhang 11 " + yue + "\r\n"; };
  struct Case {
    const char* what;
    std::string file;
    std::string input;
    std::string shown;
    std::string file_after;
  } cases[] = {
      // The in-process tests try every case; these two show the built program
      // writes and refuses as they do.
      {"deposit 100 at 0", me("0") + other, "2\n100\n", "请输入存款金额：100\n", me("100") + other},
      {"withdraw one more", me("100") + other, "3\n101\n", "账户余额不足\n", me("100") + other},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir.user_file(), c.file);
    ProcessResult r = run_bank_process(dir, "1\nme\npw\n" + c.input + "0\n0\n");
    EXPECT_EQ(r.output, kMainMenu + kLoginRequests + "登录成功\n" + kFunctionMenu + c.shown +
                            kFunctionMenu + kMainMenu)
        << c.what;
    EXPECT_EQ(r.exit_status, 0) << c.what;
    EXPECT_EQ(read_file(dir.user_file()), c.file_after) << c.what;
  }
}

// Two copies registering different accounts at the same moment, many times
// over: the lock and the fresh read under it lose none of them.
TEST(Program, ConcurrentRegistrationsLoseNothing) {
  TempDir dir;
  constexpr int kCopies = 2;
  constexpr int kEach = 25;
  std::vector<std::future<ProcessResult>> runs;
  for (int copy = 0; copy < kCopies; ++copy) {
    std::string input = "2\n";
    for (int i = 0; i < kEach; ++i) {
      // The 1 after each record asks for another registration; the "-last" record below is
      // followed by 0 and 0 to leave.
      input += "c" + std::to_string(copy) + "-" + std::to_string(i) + " pw name id\n1\n";
    }
    input += "c" + std::to_string(copy) + "-last pw name id\n0\n0\n";
    // `input` is copied because it dies with this loop pass. `dir` can be a reference: it is
    // declared before `runs`, so it outlives the futures, whose destructors wait for their
    // threads.
    runs.push_back(std::async(
        std::launch::async, [&dir, input] { return run_process(BANK_BINARY, dir.path(), input); }));
  }
  // get() waits for each process, so the file read below is final.
  for (auto& run : runs) EXPECT_EQ(run.get().exit_status, 0);
  yonghubiao table = read_table(read_file(dir.user_file()));
  EXPECT_FALSE(table.damaged);
  // 2 copies with 25 + 1 accounts each make 52. The count covers the "-last" accounts, which the
  // loop below does not look up.
  EXPECT_EQ(table.size(), static_cast<std::size_t>(kCopies * (kEach + 1)));
  for (int copy = 0; copy < kCopies; ++copy) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(find(table, "c" + std::to_string(copy) + "-" + std::to_string(i)));
    }
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
}

// Eight copies depositing into two accounts at once: no deposit is lost.
TEST(Program, ConcurrentDepositsLoseNothing) {
  TempDir dir;
  write_file(dir.user_file(),
             "a " + hashed("pa") + " A 1 0\r\nb " + hashed("pb") + " B 2 0\r\nc x C 3 7\r\n");
  constexpr int kCopies = 8;
  constexpr int kDeposits = 50;
  std::vector<std::future<ProcessResult>> runs;
  for (int copy = 0; copy < kCopies; ++copy) {
    // Even copies use account a and odd ones b, so four processes compete for each record and both
    // groups for the file.
    std::string input = copy % 2 == 0 ? "1\na\npa\n" : "1\nb\npb\n";
    for (int i = 0; i < kDeposits; ++i) input += "2\n1\n";
    input += "0\n0\n";
    runs.push_back(std::async(
        std::launch::async, [&dir, input] { return run_process(BANK_BINARY, dir.path(), input); }));
  }
  for (auto& run : runs) EXPECT_EQ(run.get().exit_status, 0);
  yonghubiao table = read_table(read_file(dir.user_file()));
  ASSERT_FALSE(table.damaged);
  // ASSERT, because the records are indexed below.
  ASSERT_EQ(table.size(), 3u);
  // 8 / 2 * 50 = 200: four copies, each making 50 deposits of 1.
  EXPECT_EQ(table.records[0].yue, kCopies / 2 * kDeposits);
  EXPECT_EQ(table.records[1].yue, kCopies / 2 * kDeposits);
  // Nobody logs in to c, so a rewrite for a or b must carry its balance over.
  EXPECT_EQ(table.records[2].yue, 7);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
}

}  // namespace
}  // namespace bank::testing
