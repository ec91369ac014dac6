// SPDX-License-Identifier: MIT
// The built program on a real (pseudo-)terminal: the screen as the person at
// the keyboard sees it, with the echo of their typing, and the terminal modes
// the program leaves behind, also when it is killed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>
#include <cstdlib>
#include <cstring>  // strsignal
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/console_encoding.h"
#include "store/file/file_store.h"
#include "support/hashes.h"
#include "support/pseudo_terminal.h"
#include "support/reference_user_file.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace bank::testing {
namespace {

const std::string kBank = BANK_BINARY;
const std::vector<std::string> kEnvironment = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};

// The program's output as the terminal shows it: each line end becomes CR LF.
std::string shown(std::string_view text) {
  std::string screen;
  for (char c : text) {
    if (c == '\n') screen.push_back('\r');
    screen.push_back(c);
  }
  return screen;
}

// The menus as the terminal shows them.
const std::string kMainMenuShown = shown(kMainMenu);
const std::string kFunctionMenuShown = shown(kFunctionMenu);

const std::string kAccountRequest = shown("请输入银行账户:\n");
const std::string kPasswordRequest = shown("请输入密码:\n");
const std::string kPause = "请按任意键继续. . .";

bool echoes(const struct termios& t) { return (t.c_lflag & ECHO) != 0; }
bool reads_lines(const struct termios& t) { return (t.c_lflag & ICANON) != 0; }
bool waits_for_a_key(const struct termios& t) { return !reads_lines(t) && !echoes(t); }

// What must come back after every change the program made is undone.
void expect_same_modes(const struct termios& before, const struct termios& after) {
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
  EXPECT_TRUE(echoes(after));
  EXPECT_TRUE(reads_lines(after));
}

class TerminalTest : public ::testing::Test {
 protected:
  PseudoTerminal& start(const std::vector<std::string>& argv = {kBank},
                        const std::vector<std::string>& environment = kEnvironment) {
    terminal_ = std::make_unique<PseudoTerminal>(argv, dir_.path(), environment);
    EXPECT_TRUE(terminal_->started()) << "no pseudo-terminal to be had";
    return *terminal_;
  }

  // Account 10001 with the password "secret1", in clear text as an older
  // program wrote it, so that no test has to register first.
  void write_account() { write_file(dir_.user_file(), "10001 secret1 Zhang 110101 100\r\n"); }

  // From the main menu to the login's password request, with the account
  // number typed.
  static void go_to_login_password(PseudoTerminal& terminal) {
    ASSERT_TRUE(terminal.wait_for(kMainMenuShown));
    terminal.type("1\r");
    ASSERT_TRUE(terminal.wait_for(kAccountRequest));
    terminal.type("10001\r");
    ASSERT_TRUE(terminal.wait_for(kPasswordRequest));
  }

  // From the main menu, a failed login up to its pause, where `key` is pressed.
  static void press_at_the_pause(PseudoTerminal& terminal, std::string_view key) {
    go_to_login_password(terminal);
    terminal.type("wrong\r");
    ASSERT_TRUE(terminal.wait_for(shown("密码错误\n") + kPause));
    ASSERT_TRUE(terminal.wait_for_settings(waits_for_a_key));
    terminal.type(key);
  }

  // Leaves the main menu; the program ends normally.
  static void leave_main_menu(PseudoTerminal& terminal) {
    ASSERT_TRUE(terminal.wait_for(kMainMenuShown));
    terminal.type("0\r");
    std::optional<int> status = terminal.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  }

  // Leaves the function menu and the main menu; the program ends normally.
  static void leave(PseudoTerminal& terminal) {
    ASSERT_TRUE(terminal.wait_for(kFunctionMenuShown));
    terminal.type("0\r");
    ASSERT_TRUE(terminal.wait_for(kMainMenuShown));
    terminal.type("0\r");
    std::optional<int> status = terminal.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  }

  TempDir dir_;
  std::unique_ptr<PseudoTerminal> terminal_;
};

// --- Hidden passwords -------------------------------------------------------

TEST_F(TerminalTest, LoginShowsTheAccountNumberButNotThePassword) {
  write_account();
  PseudoTerminal& terminal = start();
  ASSERT_TRUE(terminal.wait_for(kMainMenuShown));
  terminal.type("1\r");
  ASSERT_TRUE(terminal.wait_for(kAccountRequest));
  terminal.type("10001\r");
  EXPECT_EQ(terminal.wait_for(kPasswordRequest), "10001\r\n");
  // The request is only shown once echo is off, so a password typed as soon
  // as it shows is hidden too.
  EXPECT_FALSE(echoes(terminal.settings()));
  terminal.type("secret1\r");
  // Only the line end the program writes in place of the unechoed Enter.
  EXPECT_EQ(terminal.wait_for(shown("登录成功\n")), "\r\n");
  EXPECT_TRUE(echoes(terminal.settings()));
  leave(terminal);
  EXPECT_EQ(terminal.screen().find("secret1"), std::string::npos);
}

// The echo goes off only at the password's request: a password typed ahead on
// the line of the account number has been echoed by the terminal already.
TEST_F(TerminalTest, APasswordTypedAheadIsEchoedWithTheAccountNumber) {
  write_account();
  PseudoTerminal& terminal = start();
  ASSERT_TRUE(terminal.wait_for(kMainMenuShown));
  terminal.type("1\r");
  ASSERT_TRUE(terminal.wait_for(kAccountRequest));
  terminal.type("10001 secret1\r");
  EXPECT_EQ(terminal.wait_for(kPasswordRequest), "10001 secret1\r\n");
  EXPECT_EQ(terminal.wait_for(shown("登录成功\n")), "");
  EXPECT_TRUE(echoes(terminal.settings()));
  leave(terminal);
}

// Ctrl-Z at a password request: while the program is stopped the shell has a
// terminal that echoes; once it is continued the password is hidden again.
TEST_F(TerminalTest, StopAtAPasswordGivesTheTerminalBackUntilContinued) {
  write_account();
  PseudoTerminal& terminal = start(
      {"/bin/sh", "-m", "-c",
       "\"$0\"; stty -a | grep -q -- ' -echo ' && echo '[hidden]' || echo '[shown]'; fg", kBank});
  go_to_login_password(terminal);
  terminal.type("\x1a");
  ASSERT_TRUE(terminal.wait_for("[shown]"));
  ASSERT_TRUE(terminal.wait_for_settings([](const struct termios& t) { return !echoes(t); }));
  terminal.type("secret1\r");
  ASSERT_TRUE(terminal.wait_for(shown("登录成功\n")));
  EXPECT_EQ(terminal.screen().find("secret1"), std::string::npos);
}

// Without a shell to continue it, the stop is discarded: the password is
// still read unechoed.
TEST_F(TerminalTest, DiscardedStopKeepsThePasswordHidden) {
  write_account();
  PseudoTerminal& terminal = start();
  go_to_login_password(terminal);
  terminal.type("\x1a");
  // For the moment of the stop the settings are the user's own; the password
  // is typed once that moment has passed, as a person would, not inside it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  terminal.type("secret1\r");
  ASSERT_TRUE(terminal.wait_for(shown("登录成功\n")));
  EXPECT_EQ(terminal.screen().find("secret1"), std::string::npos);
  leave(terminal);
}

// Started with SIGHUP ignored, as nohup does, the program must not die of it
// while it reads a password.
TEST_F(TerminalTest, SignalIgnoredAtStartStaysIgnored) {
  write_account();
  PseudoTerminal& terminal = start({"/bin/sh", "-c", "trap '' HUP; exec \"$0\"", kBank});
  go_to_login_password(terminal);
  ::kill(terminal.pid(), SIGHUP);
  terminal.type("secret1\r");
  ASSERT_TRUE(terminal.wait_for(shown("登录成功\n")));
  leave(terminal);
}

TEST_F(TerminalTest, RegistrationHidesOnlyThePassword) {
  PseudoTerminal& terminal = start();
  ASSERT_TRUE(terminal.wait_for(kMainMenuShown));
  terminal.type("2\r");
  ASSERT_TRUE(terminal.wait_for(kAccountRequest));
  terminal.type("20002\r");
  EXPECT_EQ(terminal.wait_for(kPasswordRequest), "20002\r\n");
  terminal.type("hidden-pw\r");
  EXPECT_EQ(terminal.wait_for(shown("请再次输入密码:\n")), "\r\n");
  terminal.type("hidden-pw\r");
  EXPECT_EQ(terminal.wait_for(shown("请输入姓名:\n")), "\r\n");
  terminal.type("Li\r");
  EXPECT_EQ(terminal.wait_for(shown("请输入身份证号:\n")), "Li\r\n");
  terminal.type("220202\r");
  EXPECT_EQ(terminal.wait_for(shown("注册成功!\n")), "220202\r\n");
  EXPECT_EQ(terminal.screen().find("hidden-pw"), std::string::npos);
}

// On a terminal a new password is asked for twice; where the two differ,
// both are asked for again. One typed ahead is asked for twice as well, so
// that the answers after it never depend on how fast they were typed.
TEST_F(TerminalTest, ANewPasswordIsAskedForTwiceTypedAheadOrNot) {
  const std::string again = shown("请再次输入密码:\n");
  PseudoTerminal& terminal = start();
  ASSERT_TRUE(terminal.wait_for(kMainMenuShown));
  terminal.type("2\r");
  ASSERT_TRUE(terminal.wait_for(kAccountRequest));
  terminal.type("20002\r");
  ASSERT_TRUE(terminal.wait_for(kPasswordRequest));
  terminal.type("first-pw\r");
  ASSERT_TRUE(terminal.wait_for(again));
  terminal.type("frist-pw\r");
  EXPECT_EQ(terminal.wait_for(shown("两次输入的密码不一致！\n") + kPasswordRequest), "\r\n");
  terminal.type("second-pw\r");
  ASSERT_TRUE(terminal.wait_for(again));
  terminal.type("second-pw\r");
  ASSERT_TRUE(terminal.wait_for(shown("请输入姓名:\n")));
  terminal.type("Li\r");
  ASSERT_TRUE(terminal.wait_for(shown("请输入身份证号:\n")));
  terminal.type("220202\r");
  ASSERT_TRUE(terminal.wait_for(shown("下步操作:  ")));
  // A registration with its password typed ahead on the line of the account.
  terminal.type("1\r");
  ASSERT_TRUE(terminal.wait_for(kAccountRequest));
  terminal.type("30003 seen-pw\r");
  EXPECT_EQ(terminal.wait_for(again), shown("30003 seen-pw\n") + kPasswordRequest);
  terminal.type("seen-pw\r");
  EXPECT_EQ(terminal.wait_for(shown("请输入姓名:\n")), "\r\n");
  terminal.type("Wang\r");
  ASSERT_TRUE(terminal.wait_for(shown("请输入身份证号:\n")));
  terminal.type("330303\r");
  ASSERT_TRUE(terminal.wait_for(shown("下步操作:  ")));
  terminal.type("0\r");
  ASSERT_TRUE(terminal.wait_for(kMainMenuShown));
  terminal.type("1\r20002\rsecond-pw\r");
  ASSERT_TRUE(terminal.wait_for(shown("登录成功\n")));
  terminal.type("0\r1\r30003\rseen-pw\r");
  ASSERT_TRUE(terminal.wait_for(shown("登录成功\n")));
  leave(terminal);
}

// A registration pasted whole, or typed faster than the program answers:
// each answer goes to its own request, the password asked for twice as when
// it is typed slowly, and the name is the name.
TEST_F(TerminalTest, APastedRegistrationGivesEachAnswerToItsRequest) {
  PseudoTerminal& terminal = start();
  ASSERT_TRUE(terminal.wait_for(kMainMenuShown));
  terminal.type("2\r20002\rsecret2\rsecret2\r张三\r110\r0\r");
  ASSERT_TRUE(terminal.wait_for(shown("注册成功!\n")));
  ASSERT_TRUE(terminal.wait_for(kMainMenuShown));
  EXPECT_NE(terminal.screen().find(shown("请再次输入密码:\n")), std::string::npos);
  terminal.type("0\r");
  ASSERT_TRUE(terminal.wait_exit());
  const std::string file = read_file(dir_.user_file());
  EXPECT_EQ(file.substr(0, 9), "\r\n20002 $");
  EXPECT_EQ(file.substr(file.size() - 13), " 张三 110 0");
}

// Where the program has work to do between a token and the password request
// after it (a lookup of the account in a large file, the check of the current
// password), echo goes off as soon as the token is read: a password typed
// while the program works is never shown. (That echo goes off before the
// lookup, not at the request after it, the dialogue tests show with the
// order of the calls: LookupsBeforeAPasswordRequestRunWithEchoOff.)
TEST_F(TerminalTest, KeysTypedWhileThePasswordRequestIsOnItsWayAreNeverShown) {
  std::string bytes = "10001 secret1 Zhang 110101 100\r\n";
  for (int i = 0; i < 1500000; ++i) bytes += std::to_string(3000000 + i) + " x name 110101 5\r\n";
  write_file(dir_.user_file(), bytes);
  PseudoTerminal& terminal = start();
  auto not_echoing = [](const struct termios& t) { return !echoes(t); };
  // Types `token`, and `secret` as soon as the program has taken the token
  // and turned echo off.
  auto type_then_secret = [&](const std::string& token, const std::string& secret) {
    terminal.type(token + "\r");
    ASSERT_TRUE(terminal.wait_for_settings(not_echoing)) << token;
    terminal.type(secret + "\r");
  };

  ASSERT_TRUE(terminal.wait_for(kMainMenuShown));
  terminal.type("2\r");
  ASSERT_TRUE(terminal.wait_for(kAccountRequest));
  type_then_secret("20002", "early-pw");  // the account is looked up first
  ASSERT_TRUE(terminal.wait_for(shown("请再次输入密码:\n")));
  terminal.type("early-pw\r");
  ASSERT_TRUE(terminal.wait_for(shown("请输入姓名:\n")));
  terminal.type("Li\r220202\r");
  ASSERT_TRUE(terminal.wait_for(shown("下步操作:  ")));
  terminal.type("0\r");

  ASSERT_TRUE(terminal.wait_for(kMainMenuShown));
  terminal.type("1\r");
  ASSERT_TRUE(terminal.wait_for(kAccountRequest));
  type_then_secret("20002", "early-pw");
  ASSERT_TRUE(terminal.wait_for(shown("登录成功\n")));

  ASSERT_TRUE(terminal.wait_for(kFunctionMenuShown));
  terminal.type("4\r");  // account check
  ASSERT_TRUE(terminal.wait_for(kAccountRequest));
  type_then_secret("20002", "early-pw");
  ASSERT_TRUE(terminal.wait_for(shown("登录成功\n")));

  ASSERT_TRUE(terminal.wait_for(kFunctionMenuShown));
  terminal.type("5\r");  // password change: the current password is checked first
  ASSERT_TRUE(terminal.wait_for(kAccountRequest));
  type_then_secret("20002", "early-pw");
  ASSERT_TRUE(terminal.wait_for(shown("请输入原密码:\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  terminal.type("newer-pw\r");  // typed while the current one is checked
  ASSERT_TRUE(terminal.wait_for(shown("请再次输入密码:\n")));
  terminal.type("newer-pw\r");
  ASSERT_TRUE(terminal.wait_for(shown("修改成功!\n")));
  ASSERT_TRUE(terminal.wait_for(shown("下步操作:  ")));
  terminal.type("0\r");

  ASSERT_TRUE(terminal.wait_for(kFunctionMenuShown));
  terminal.type("6\r");  // deletion: the account is looked up first
  ASSERT_TRUE(terminal.wait_for(shown("\n\n输入要删除的账户:")));
  type_then_secret("20002", "newer-pw");
  ASSERT_TRUE(terminal.wait_for(kFunctionMenuShown));
  EXPECT_TRUE(echoes(terminal.settings()));
  terminal.type("0\r");
  leave_main_menu(terminal);

  EXPECT_EQ(terminal.screen().find("early-pw"), std::string::npos);
  EXPECT_EQ(terminal.screen().find("newer-pw"), std::string::npos);
  EXPECT_EQ(read_file(dir_.user_file()), bytes) << "the account was not deleted";
}

// A change that has run for a second says on standard error, on a terminal,
// how much of the file it has written, in place, and erases the line when it
// ends; standard output is as ever. Here the change waits for a lock that the
// test holds for longer than a second, then walks a file of many windows.
TEST_F(TerminalTest, ALongChangeShowsItsProgressAndErasesIt) {
  std::string bytes = "10001 " + hashed("secret1") + " Zhang 110101 100\r\n";
  for (int i = 0; i < 200000; ++i) bytes += std::to_string(3000000 + i) + " x name 110101 5\r\n";
  write_file(dir_.user_file(), bytes);
  PseudoTerminal& terminal = start();
  go_to_login_password(terminal);
  terminal.type("secret1\r");
  ASSERT_TRUE(terminal.wait_for(kFunctionMenuShown));
  // Not inherited by the program, which would then share the lock.
  int fd = ::open(dir_.user_file().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  terminal.type("2\r5\r");
  ASSERT_TRUE(terminal.wait_for(shown("正在等待其他程序释放用户文件……\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::close(fd);
  std::optional<std::string> shown_then = terminal.wait_for("105\r\n");
  ASSERT_TRUE(shown_then);
  // The line, written over in place, then erased before the balance.
  const std::string line = "\r正在写入用户文件……";
  const std::size_t first = shown_then->find(line);
  ASSERT_NE(first, std::string::npos) << *shown_then;
  EXPECT_NE(shown_then->find("%\x1b[K", first), std::string::npos) << *shown_then;
  EXPECT_EQ(shown_then->substr(shown_then->size() - 4), "\r\x1b[K") << *shown_then;
  leave(terminal);
  EXPECT_EQ(read_table(read_file(dir_.user_file())).records[0].yue, 105);
}

TEST_F(TerminalTest, EveryPasswordRequestOfTheFunctionMenuIsHidden) {
  write_account();
  PseudoTerminal& terminal = start();
  go_to_login_password(terminal);
  terminal.type("secret1\r");
  ASSERT_TRUE(terminal.wait_for(kFunctionMenuShown));

  // Each password is typed as soon as its request shows; what comes back
  // before the next output must be the program's line end alone.
  auto answer_hidden = [&](std::string_view password, std::string_view next) {
    EXPECT_FALSE(echoes(terminal.settings())) << "echo on at the request before " << next;
    terminal.type(std::string(password) + "\r");
    EXPECT_EQ(terminal.wait_for(shown(next)), "\r\n") << "before " << next;
  };

  terminal.type("4\r");  // account check
  ASSERT_TRUE(terminal.wait_for(kAccountRequest));
  terminal.type("10001\r");
  ASSERT_TRUE(terminal.wait_for(kPasswordRequest));
  answer_hidden("secret1", "登录成功\n");

  ASSERT_TRUE(terminal.wait_for(kFunctionMenuShown));
  terminal.type("5\r");  // password change
  ASSERT_TRUE(terminal.wait_for(kAccountRequest));
  terminal.type("10001\r");
  ASSERT_TRUE(terminal.wait_for(shown("请输入原密码:\n")));
  answer_hidden("secret1", "请输入新密码:\n");
  answer_hidden("second2", "请再次输入密码:\n");
  answer_hidden("second2", "修改成功!\n");
  ASSERT_TRUE(terminal.wait_for(shown("下步操作:  ")));
  terminal.type("0\r");

  ASSERT_TRUE(terminal.wait_for(kFunctionMenuShown));
  terminal.type("6\r");  // deletion
  ASSERT_TRUE(terminal.wait_for(shown("\n\n输入要删除的账户:")));
  terminal.type("10001\r");
  ASSERT_TRUE(terminal.wait_for(kPasswordRequest));
  answer_hidden("second2", std::string_view(kFunctionMenuShown).substr(0, 10));

  EXPECT_EQ(terminal.screen().find("secret1"), std::string::npos);
  EXPECT_EQ(terminal.screen().find("second2"), std::string::npos);
  EXPECT_EQ(read_file(dir_.user_file()), "") << "the deletion was not made";
}

// --- The pause after a failed login ------------------------------------------

TEST_F(TerminalTest, PauseWaitsForOneKeyWithoutEnter) {
  write_account();
  PseudoTerminal& terminal = start();
  go_to_login_password(terminal);
  terminal.type("wrong\r");
  EXPECT_EQ(terminal.wait_for(shown("密码错误\n") + kPause), "\r\n");
  // Once the program reads single keys it waits for one; by then everything
  // it wrote before is on the screen, and it must be no more than the pause.
  ASSERT_TRUE(terminal.wait_for_settings(waits_for_a_key));
  EXPECT_EQ(terminal.take_shown(), "");

  terminal.type("x");
  // The key is not echoed and not kept as input: the requests come again and
  // the account number typed next is taken whole.
  EXPECT_EQ(terminal.wait_for(kAccountRequest), "\r\n");
  EXPECT_TRUE(echoes(terminal.settings()));
  EXPECT_TRUE(reads_lines(terminal.settings()));
  terminal.type("10001\r");
  EXPECT_EQ(terminal.wait_for(kPasswordRequest), "10001\r\n");
  terminal.type("secret1\r");
  EXPECT_EQ(terminal.wait_for(shown("登录成功\n")), "\r\n");
  leave(terminal);
}

// A key press may send several bytes at once: the pause takes them all, so
// that none of them ends up in front of the account number typed next.
TEST_F(TerminalTest, PauseTakesAWholeKeyOfSeveralBytes) {
  const struct {
    const char* name;
    const char* key;
  } cases[] = {
      {"Enter", "\r"},
      {"arrow up", "\x1b[A"},
      {"F5", "\x1b[15~"},
      {"a Chinese character", "中"},
      // Its first byte starts every escape sequence: the pause must not wait
      // for more than a moment.
      {"Esc", "\x1b"},
  };
  write_account();
  PseudoTerminal& terminal = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    press_at_the_pause(terminal, c.key);
    EXPECT_EQ(terminal.wait_for(kAccountRequest), "\r\n");
    terminal.type("10001\r");
    EXPECT_EQ(terminal.wait_for(kPasswordRequest), "10001\r\n");
    terminal.type("secret1\r");
    ASSERT_EQ(terminal.wait_for(shown("登录成功\n")), "\r\n");
    ASSERT_TRUE(terminal.wait_for(kFunctionMenuShown));
    terminal.type("0\r");
  }
  leave_main_menu(terminal);
}

// Whatever is typed after the key, however soon (a paste, or a quick hand),
// is input for the requests that follow: the pause takes the bytes of the one
// key and leaves the rest on the terminal.
TEST_F(TerminalTest, PauseLeavesWhatIsTypedAfterTheKey) {
  const struct {
    const char* name;
    const char* key;
  } cases[] = {
      {"a letter", "x"},
      {"Enter", "\r"},
      {"arrow up", "\x1b[A"},
      {"F5", "\x1b[15~"},
      {"Shift-F5", "\x1b[15;2~"},
      {"F1 as SS3", "\x1bOP"},
      {"F1 of the Linux console", "\x1b[[A"},
      {"Alt-x", "\x1bx"},
      {"a Chinese character", "中"},
      {"a character of four bytes", "😀"},
  };
  write_account();
  PseudoTerminal& terminal = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    press_at_the_pause(terminal, c.key);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    terminal.type("10001\rsecret1\r");
    ASSERT_TRUE(terminal.wait_for(kAccountRequest));
    ASSERT_TRUE(terminal.wait_for(shown("登录成功\n")));
    ASSERT_TRUE(terminal.wait_for(kFunctionMenuShown));
    terminal.type("0\r");
  }
  ASSERT_TRUE(terminal.wait_for(kMainMenuShown));
  terminal.type("0\r");
  std::optional<int> status = terminal.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

// On a GBK console a Chinese character is two bytes, whatever they would
// mean in UTF-8: "浒" is E4 B0, the start of a three-byte UTF-8 character.
TEST_F(TerminalTest, PauseOnAGbkConsoleTakesAGbkCharacterAsOneKey) {
  auto gbk = [](std::string_view text) {
    return encode_for_console(shown(std::string(text)), ConsoleEncoding::gbk);
  };
  const std::string key = encode_for_console("浒", ConsoleEncoding::gbk);
  ASSERT_EQ(key, "\xE4\xB0") << "no GBK converter";
  write_file(dir_.file(encode_for_console(kUserFileName, ConsoleEncoding::gbk)),
             "10001 secret1 Zhang 110101 100\r\n");
  PseudoTerminal& terminal = start({kBank}, {"PATH=/usr/bin:/bin", "LC_ALL=zh_CN.GBK"});
  ASSERT_TRUE(terminal.wait_for(gbk(kMainMenu)));
  terminal.type("1\r");
  ASSERT_TRUE(terminal.wait_for(gbk("请输入银行账户:\n")));
  terminal.type("10001\r");
  ASSERT_TRUE(terminal.wait_for(gbk("请输入密码:\n")));
  terminal.type("wrong\r");
  ASSERT_TRUE(terminal.wait_for(gbk("密码错误\n请按任意键继续. . .")));
  ASSERT_TRUE(terminal.wait_for_settings(waits_for_a_key));
  terminal.type(key);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  terminal.type("10001\rsecret1\r");
  ASSERT_TRUE(terminal.wait_for(gbk("请输入银行账户:\n")));
  ASSERT_TRUE(terminal.wait_for(gbk("登录成功\n")));
  ASSERT_TRUE(terminal.wait_for(gbk(kFunctionMenu)));
  terminal.type("0\r");
  ASSERT_TRUE(terminal.wait_for(gbk(kMainMenu)));
  terminal.type("0\r");
  std::optional<int> status = terminal.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

// --- Restoring the terminal ----------------------------------------------------

TEST_F(TerminalTest, EndOfInputAtAPasswordRequestTurnsEchoOnAgain) {
  write_account();
  PseudoTerminal& terminal = start();
  ASSERT_TRUE(terminal.wait_for(kMainMenuShown));
  struct termios before = terminal.settings();
  terminal.type("1\r");
  ASSERT_TRUE(terminal.wait_for(kAccountRequest));
  terminal.type("10001\r");
  ASSERT_TRUE(terminal.wait_for(kPasswordRequest));
  terminal.type("\x04");  // Ctrl-D on an empty line
  std::optional<int> status = terminal.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  expect_same_modes(before, terminal.settings());
}

// Killed while echo is off, or while it waits for a key, the program must
// give the terminal back as it found it, and still die of the signal.
TEST_F(TerminalTest, SignalsRestoreTheTerminal) {
  enum class Stage { password, pause };
  const struct {
    const char* name;
    Stage stage;
    int sig;
    const char* key;  // the key that sends it, or null to send it with kill
  } cases[] = {
      {"Ctrl-C at a password", Stage::password, SIGINT, "\x03"},
      {"Ctrl-\\ at a password", Stage::password, SIGQUIT, "\x1c"},
      {"SIGTERM at a password", Stage::password, SIGTERM, nullptr},
      {"SIGHUP at a password", Stage::password, SIGHUP, nullptr},
      {"Ctrl-C in the pause", Stage::pause, SIGINT, "\x03"},
      {"SIGTERM in the pause", Stage::pause, SIGTERM, nullptr},
  };
  write_account();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PseudoTerminal& terminal = start();
    ASSERT_TRUE(terminal.wait_for(kMainMenuShown));
    struct termios before = terminal.settings();
    ASSERT_TRUE(echoes(before) && reads_lines(before));
    terminal.type("1\r");
    ASSERT_TRUE(terminal.wait_for(kAccountRequest));
    terminal.type("10001\r");
    ASSERT_TRUE(terminal.wait_for(kPasswordRequest));
    if (c.stage == Stage::pause) {
      terminal.type("wrong\r");
      ASSERT_TRUE(terminal.wait_for(kPause));
      ASSERT_TRUE(terminal.wait_for_settings(waits_for_a_key));
    } else {
      ASSERT_FALSE(echoes(terminal.settings()));
    }
    if (c.key) {
      terminal.type(c.key);
    } else {
      ::kill(terminal.pid(), c.sig);
    }
    std::optional<int> status = terminal.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.sig) << "wait status " << *status;
    expect_same_modes(before, terminal.settings());
  }
}

// The first line of a file of /proc, or "" when it cannot be read (the process
// may end while the directory is scanned).
std::string proc_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  try {
    std::getline(in, line);
  } catch (const std::ios_base::failure&) {
    line.clear();
  }
  return line;
}

// The child of `parent`, found in /proc; 0 if there is none.
pid_t child_of(pid_t parent) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::string stat = proc_line("/proc/" + std::string(entry->d_name) + "/stat");
    // "pid (name) state ppid ...", where the name may hold blanks and parentheses.
    std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream rest(stat.substr(name_end + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) found = pid;
  }
  ::closedir(proc);
  return found;
}

// A plain sh leaves the terminal as the program left it; stty run after it
// shows what the next command of the user would get.
TEST_F(TerminalTest, UnderAPlainShellEchoIsOnAfterTheProgramIsKilled) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  write_account();
  for (int sig : signals) {
    SCOPED_TRACE(::strsignal(sig));
    PseudoTerminal& terminal =
        start({"/bin/sh", "-c", "\"$0\"; echo \"status $?\"; stty -a", kBank});
    go_to_login_password(terminal);
    pid_t bank = child_of(terminal.pid());
    ASSERT_GT(bank, 0);
    // Only the program is signalled; the shell goes on to run stty.
    ::kill(bank, sig);
    ASSERT_TRUE(terminal.wait_for("status " + std::to_string(128 + sig) + "\r\n"));
    std::optional<int> status = terminal.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    std::string settings = terminal.take_shown();
    std::istringstream words(settings);
    bool echo = false, icanon = false;
    for (std::string word; words >> word;) {
      if (word == "echo") echo = true;
      if (word == "icanon") icanon = true;
    }
    EXPECT_TRUE(echo) << settings;
    EXPECT_TRUE(icanon) << settings;
  }
}

// --- What is left on the terminal as the program ends ----------------------

// Under a plain sh that, once the program has ended, reads a line as the next
// command would: whatever the program left unread on the terminal comes first.
std::vector<std::string> then_a_line_is_read(const std::string& run = "\"$0\"") {
  return {"/bin/sh", "-c", run + "; echo '[ended]'; IFS= read -r line; echo \"[read $line]\"",
          kBank};
}

// The line that what runs after the program reads, once "next" is typed.
std::string line_read_next(PseudoTerminal& terminal) {
  if (!terminal.wait_for("[ended]\r\n")) return "(the program did not end)";
  terminal.type("next\r");
  if (!terminal.wait_for("[read ")) return "(nothing read)";
  std::optional<std::string> line = terminal.wait_for("]\r\n");
  return line ? *line : "(no line end)";
}

// Another program holds the lock while a deposit waits for it, and as it
// lets go the user file is found a directory: the deposit fails and the
// program ends. What the user typed during the wait, a password and a line
// begun, goes with it, and never to the command that runs next.
TEST_F(TerminalTest, WhatIsTypedDuringAFailingWaitIsNotLeftToTheNextCommand) {
  write_file(dir_.user_file(), "10001 " + hashed("secret1") + " Zhang 110101 100\r\n");
  PseudoTerminal& terminal = start(then_a_line_is_read());
  ASSERT_TRUE(terminal.wait_for(kMainMenuShown));
  const struct termios before = terminal.settings();
  terminal.type("1\r");
  ASSERT_TRUE(terminal.wait_for(kAccountRequest));
  terminal.type("10001\r");
  ASSERT_TRUE(terminal.wait_for(kPasswordRequest));
  terminal.type("secret1\r");
  ASSERT_TRUE(terminal.wait_for(kFunctionMenuShown));
  // Not inherited by the program, which would then share the lock.
  int fd = ::open(dir_.user_file().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  terminal.type("2\r5\r");
  ASSERT_TRUE(terminal.wait_for(shown("正在等待其他程序释放用户文件……\n")));
  terminal.type("typed-pw\rhalf a li");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(::rename(dir_.user_file().c_str(), dir_.file("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.user_file().c_str(), 0700), 0);
  ::close(fd);
  ASSERT_TRUE(terminal.wait_for(shown("文件打开错误!\n")));
  EXPECT_EQ(line_read_next(terminal), "next");
  expect_same_modes(before, terminal.settings());
}

// Every end that the user did not ask for drops the lines typed ahead of the
// program, also where it ends with echo off; the terminal's modes are as
// they were.
TEST_F(TerminalTest, EveryEndByAFailureDropsWhatWasTypedAhead) {
  const std::string file = "10001 " + hashed("secret1") + " Zhang 110101 100\r\n";
  enum class Spoil { no, at_the_request };
  const struct {
    const char* name;
    std::string run;
    std::vector<std::pair<std::string, std::string>> steps;  // what shows, then what is typed
    Spoil spoil;  // whether the user file is made a directory before the last answer
    std::string ends_with;
  } cases[] = {
    {"a login whose lookup fails",
     "\"$0\"",
     {{kMainMenuShown, "1\r"}, {kAccountRequest, "10001\r"}, {kPasswordRequest, ""}},
     Spoil::at_the_request,
     shown("文件打开错误!\n")},
    {"a password change that fails with echo still off",
     "\"$0\"",
     {{kMainMenuShown, "1\r"},
      {kAccountRequest, "10001\r"},
      {kPasswordRequest, "secret1\r"},
      {kFunctionMenuShown, "5\r"},
      {kAccountRequest, "10001\r"},
      {shown("请输入原密码:\n"), ""}},
     Spoil::at_the_request,
     shown("文件打开错误!\n")},
#if !defined(__SANITIZE_ADDRESS__)
    // yescrypt alone takes 16 MiB.
    {"too little memory to check a password",
     "(ulimit -v 12288; exec \"$0\")",
     {{kMainMenuShown, "1\r"}, {kAccountRequest, "10001\r"}, {kPasswordRequest, ""}},
     Spoil::no,
     shown("内存不足！\n")},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::rmdir(dir_.user_file().c_str());
    write_file(dir_.user_file(), file);
    PseudoTerminal& terminal = start(then_a_line_is_read(c.run));
    ASSERT_TRUE(terminal.wait_for(kMainMenuShown));
    const struct termios before = terminal.settings();
    terminal.type(c.steps.front().second);
    for (std::size_t i = 1; i < c.steps.size(); ++i) {
      ASSERT_TRUE(terminal.wait_for(c.steps[i].first)) << i;
      terminal.type(c.steps[i].second);
    }
    if (c.spoil == Spoil::at_the_request) {
      ASSERT_EQ(::unlink(dir_.user_file().c_str()), 0);
      ASSERT_EQ(::mkdir(dir_.user_file().c_str(), 0700), 0);
    }
    // The terminal gives the program one line a read: the second stays
    // unread when it ends.
    terminal.type("secret1\rtyped-ahead\r");
    ASSERT_TRUE(terminal.wait_for(c.ends_with));
    EXPECT_EQ(line_read_next(terminal), "next");
    expect_same_modes(before, terminal.settings());
  }
}

// The main menu's 0 is an end the user asked for: what was typed after it is
// for the next command.
TEST_F(TerminalTest, WhatIsTypedAfterTheMainMenusZeroIsKept) {
  PseudoTerminal& terminal = start(then_a_line_is_read());
  ASSERT_TRUE(terminal.wait_for(kMainMenuShown));
  terminal.type("0\rtyped-ahead\r");
  EXPECT_EQ(line_read_next(terminal), "typed-ahead");
}

// --- Killed while it writes --------------------------------------------------

// The size of the file at `path`, or -1 where there is none.
long long size_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Killed while it writes the new version of a large file, from the keyboard
// or by kill, the program removes the new version, erases its progress line
// and dies of the signal; the user file is as it was. Once the progress line
// shows, output is stopped with Ctrl-S, as a user may do by mistake, so that
// the change is held inside its write at the next line. Run at the lowest
// priority, the program is slower to finish its write than the test is to
// stop it; where it finished all the same, the case is tried again.
TEST_F(TerminalTest, KilledWhileItWritesItLeavesNoNewVersionAndNoProgressLine) {
  std::string bytes = "10001 " + hashed("secret1") + " Zhang 110101 100\r\n";
  for (int i = 0; i < 2000000; ++i) bytes += std::to_string(3000000 + i) + " x name 110101 5\r\n";
  const struct {
    const char* name;
    int sig;
    const char* key;  // the key that sends it, or null to send it with kill
    ConsoleEncoding console;
  } cases[] = {
      {"Ctrl-C", SIGINT, "\x03", ConsoleEncoding::utf8},
      {"Ctrl-\\", SIGQUIT, "\x1c", ConsoleEncoding::utf8},
      {"SIGTERM", SIGTERM, nullptr, ConsoleEncoding::utf8},
      {"SIGHUP", SIGHUP, nullptr, ConsoleEncoding::utf8},
      // Where the file's name reaches the kernel in GBK, so does the new version's.
      {"Ctrl-C on a GBK console", SIGINT, "\x03", ConsoleEncoding::gbk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = [&](std::string_view utf8) {
      return encode_for_console(shown(std::string(utf8)), c.console);
    };
    const std::string user_file = dir_.file(encode_for_console(kUserFileName, c.console));
    const std::string temp = user_file + ".tmp";
    const std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin",
        c.console == ConsoleEncoding::gbk ? "LC_ALL=zh_CN.GBK" : "LC_ALL=C.UTF-8"};
    PseudoTerminal* terminal = nullptr;
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 3) << "each time the change ended before output was stopped";
      write_file(user_file, bytes);
      terminal = &start({"/bin/sh", "-c", "exec nice -n 19 \"$0\"", kBank}, environment);
      ASSERT_TRUE(terminal->wait_for(text(kMainMenu)));
      terminal->type("1\r");
      ASSERT_TRUE(terminal->wait_for(text("请输入银行账户:\n")));
      terminal->type("10001\r");
      ASSERT_TRUE(terminal->wait_for(text("请输入密码:\n")));
      terminal->type("secret1\r");
      ASSERT_TRUE(terminal->wait_for(text(kFunctionMenu)));
      // A lock held for over a second makes the change show its progress.
      int fd = ::open(user_file.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      terminal->type("2\r5\r");
      ASSERT_TRUE(terminal->wait_for(text("正在等待其他程序释放用户文件……\n")));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::close(fd);
      ASSERT_TRUE(terminal->wait_for("%\x1b[K"));
      terminal->type("\x13");
      // Held, the new version stops growing, part written; gone twice in a
      // row, it was renamed.
      long long size = -2;
      for (int i = 0; i < 100; ++i) {
        long long was = size;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        size = size_of(temp);
        if (size == was) break;
      }
      if (size > 0) break;
    }
    ASSERT_LT(size_of(temp), static_cast<long long>(bytes.size()));
    // A signal key discards what the terminal has not passed on yet.
    terminal->take_shown();
    if (c.key) {
      terminal->type(c.key);  // which also lets output go on
    } else {
      ::kill(terminal->pid(), c.sig);
      terminal->type("\x11");  // Ctrl-Q, for the erasing
    }
    std::optional<int> status = terminal->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.sig) << "wait status " << *status;
    EXPECT_EQ(size_of(temp), -1);
    EXPECT_TRUE(read_file(user_file) == bytes) << "the user file changed";
    const std::string& screen = terminal->screen();
    const std::size_t erased = screen.rfind("\r\x1b[K");
    EXPECT_NE(erased, std::string::npos);
    EXPECT_GT(erased, screen.rfind("%\x1b[K"));
    terminal_.reset();
    ::unlink(user_file.c_str());
  }
}

// --- A whole session ---------------------------------------------------------

// Register, log in, deposit, look at the balance and leave, each answer typed
// once its request shows: the screen must be exactly the menus and messages
// with the typed input echoed below each request, except the passwords.
TEST_F(TerminalTest, WholeSessionAsAPersonSeesIt) {
  struct Step {
    std::string shows;  // what the program shows before it waits
    const char* typed;  // what the person types then, before Enter
    bool hidden;
  };
  const Step steps[] = {
      {kMainMenuShown, "2", false},
      {shown("\n打开文件失败！\n") + kAccountRequest, "10001", false},
      {kPasswordRequest, "pass1234", true},
      {shown("\n请再次输入密码:\n"), "pass1234", true},
      {shown("\n请输入姓名:\n"), "Zhang", false},
      {shown("请输入身份证号:\n"), "110101", false},
      {shown("注册成功!\n按1再次注册，按0退出\n\n下步操作:  "), "0", false},
      {kMainMenuShown, "1", false},
      {kAccountRequest, "10001", false},
      {kPasswordRequest, "pass1234", true},
      {shown("\n登录成功\n") + kFunctionMenuShown, "2", false},
      {shown("请输入存款金额："), "500", false},
      {shown("500\n") + kFunctionMenuShown, "1", false},
      {shown("500\n") + kFunctionMenuShown, "0", false},
      {kMainMenuShown, "0", false},
  };
  PseudoTerminal& terminal = start();
  std::string expected;
  std::string echo;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.shows);
    // Right after the echo of the previous answer, nothing in between.
    EXPECT_EQ(terminal.wait_for(echo + step.shows), "");
    expected += echo + step.shows;
    terminal.type(std::string(step.typed) + "\r");
    echo = step.hidden ? "" : shown(std::string(step.typed) + "\n");
  }
  expected += echo;
  std::optional<int> status = terminal.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  EXPECT_EQ(terminal.screen(), expected);

  std::string file = read_file(dir_.user_file());
  EXPECT_EQ(file.rfind("10001 $y$", 0), 0u) << file;
  EXPECT_NE(file.find(" Zhang 110101 500\r\n"), std::string::npos) << file;
}

}  // namespace
}  // namespace bank::testing
