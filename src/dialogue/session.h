// The dialogue kit: what every screen uses to talk with the user and to reach
// the store. It sits above the store and below the screens: the store never
// prints, and the screens print their own texts through these helpers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "store/user_store.h"

namespace bank {

// The most bytes a typed text field may hold.
inline constexpr std::size_t kFieldLimit = 49;

struct Session {
  Console& console;
  UserStore& store;
  // The account number of the logged-in user; empty before the first login.
  std::string dangqian;
};

// Prints `message` as a line and ends the program (ProgramEnd), with the
// file system's reason, where there is one, on standard error.
[[noreturn]] void end_program(Session& session, std::string_view message,
                              const Status& cause = Status::ok());
// Likewise, with a failed change's cause as print_cause gives it.
[[noreturn]] void end_program(Session& session, std::string_view message, const Outcome& outcome);

// A screen's first step: the line "\n打开文件失败！" when the user file cannot
// be opened. The screen goes on either way; later reads say nothing.
void load(Session& session);

// A screen's "rb" handle, the check that the user file exists: where it cannot
// be opened the program ends with "文件打开错误!", and where it cannot be closed
// with "文件无法关闭!". Nothing is read through it.
class FileCheck {
 public:
  explicit FileCheck(Session& session);
  void close();

 private:
  Session& session_;
  std::unique_ptr<ReadableFile> file_;
};

// Prints the line that tells what a change did, if it did not simply write:
// its refusal or the damage. Where the file could not be opened or written,
// or a password not hashed, the program ends with its message.
void report(Session& session, const Outcome& outcome);

// The reason of a failed file step on standard error, as the system's tools
// give it: "bank: 用户信息.txt.tmp: Permission denied".
void print_cause(Session& session, const Status& cause);
// A failed change's cause, and where the change may stand nonetheless, a
// second line that says so, since the screen's message tells of a failure:
// "bank: 用户信息.txt: the change may have been made nonetheless".
void print_cause(Session& session, const Outcome& outcome);

enum class Request { line, prompt };
enum class Secret { no, yes };

// Shows `request` and reads one text field of at most kFieldLimit bytes. A
// longer one is refused with "输入过长！" and the request is shown again.
// A secret field is typed unechoed on a terminal.
std::string ask_text(Session& session, std::string_view request, Secret secret = Secret::no,
                     Request kind = Request::line);

// Asks for a new password with `request`. Where it was typed unseen, it is
// asked for a second time, "请再次输入密码:": a typo that nobody saw would
// lock the account's owner out. Where the two differ, "两次输入的密码不一致！",
// and both are asked for again.
std::string ask_new_password(Session& session, std::string_view request);

}  // namespace bank
