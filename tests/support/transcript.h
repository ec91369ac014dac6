// SPDX-License-Identifier: MIT
// The pieces that expected transcripts are built from.
#pragma once

#include <string>

#include "platform/console.h"
#include "platform/file_system.h"
#include "shell/file_dialogue.h"
#include "shell/menus.h"
#include "support/printers.h"
#include "support/scripted_terminal.h"

namespace bank::testing {

// The text ends at the prompt with no line end, so in an expected transcript whatever the program
// writes next follows on the same line.
inline const std::string kMainMenu =
    "**********  银行账户管理系统   **********\n"
    "\n\n\n"
    "**********     1.用户登录     **********\n"
    "**********     2.用户注册     **********\n"
    "**********     0.返回系统     **********\n"
    "\n\n\n"
    "请输入操作（0-2）；";

inline const std::string kFunctionMenu =
    "**********       功能     **********\n"
    "\n\n\n"
    "**********     1.查询账户余额     **********\n"
    "**********     2.存款             **********\n"
    "**********     3.取款             **********\n"
    "**********     4.账户插入         **********\n"
    "**********     5.账户修改         **********\n"
    "**********     6.账户删除         **********\n"
    "**********     0.返回系统         **********\n"
    "\n\n\n"
    "请输入操作（0-6）；";

inline const std::string kLoadFailed = "\n打开文件失败！\n";
inline const std::string kRegisterAgain = "按1再次注册，按0退出\n\n下步操作:  ";
inline const std::string kChangeAgain = "按1继续修改，按0退出\n\n下步操作:  ";
inline const std::string kAskAccount = "请输入银行账户:\n";
inline const std::string kAskPassword = "请输入密码:\n";
// The password is asked for once here; a new password typed on a real terminal is asked for a
// second time, which this string leaves out.
inline const std::string kRegistrationRequests =
    "请输入银行账户:\n请输入密码:\n请输入姓名:\n请输入身份证号:\n";
// Built at start-up from the two strings above, so it must stay below them: inline variables are
// initialized in the order of their definitions.
inline const std::string kLoginRequests = kAskAccount + kAskPassword;

// Runs the whole dialogue in-process on scripted input.
struct Dialogue {
  std::string output;
  std::string log;
  // What `run_on_console` returned, not a wait status: no process is started.
  int status;
  std::string errors;  // standard error
};

// The other two overloads end up here, each wrapping its `run_bank` call in a lambda.
// `before_line` may be left empty.
inline Dialogue run_dialogue(const std::string& input,
                             const std::function<int(Console&)>& run_on_console,
                             bool interactive = false,
                             std::function<void(std::size_t)> before_line = nullptr) {
  ScriptedTerminal terminal(input, interactive);
  if (before_line) terminal.before_line(std::move(before_line));
  int status;
  {
    // The console lives only in this block: it is destroyed before the terminal is read below, so
    // anything its destructor still does to the terminal is in the result.
    Console console(terminal);
    status = run_on_console(console);
  }
  // The values go by position into the fields of Dialogue, so their order must match the
  // declaration there.
  return {terminal.output(), terminal.log(), status, terminal.errors()};
}

inline Dialogue run_dialogue(const std::string& input, FileSystem& fs, const std::string& path,
                             bool interactive = false,
                             std::function<void(std::size_t)> before_line = nullptr) {
  // Capturing by reference is enough, as the lambda is called before this function returns.
  return run_dialogue(
      input, [&](Console& console) { return run_bank(console, fs, path); }, interactive,
      std::move(before_line));
}

// The same with the accounts in any store.
inline Dialogue run_dialogue(const std::string& input, AccountStore& store,
                             bool interactive = false,
                             std::function<void(std::size_t)> before_line = nullptr) {
  return run_dialogue(
      input, [&](Console& console) { return run_bank(console, store); }, interactive,
      std::move(before_line));
}

}  // namespace bank::testing
