// SPDX-License-Identifier: MIT
// The dialogue kit: what every screen uses to talk with the user and to reach
// the store. It sits above the store and below the screens: the store never
// prints, and the screens print their own texts through these helpers.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "store/account_store.h"
#include "store/record_format.h"

namespace bank {

struct Session {
  Console& console;
  AccountStore& store;
  // The account number of the logged-in user; empty before the first login.
  std::string dangqian;
  // The password field of the record the session verified for it. A record
  // of the same number with another password field is not the session's: a
  // new owner's, after a deletion, or one whose password was changed
  // elsewhere.
  std::string dangqian_mima;
  // Another password field that the record may hold as well: the hash that
  // the login's upgrade of a clear-text password wrote, where that may stand
  // and no lookup could tell (its commit, and the lookup after it, never
  // answered). Empty where there is none.
  std::string dangqian_mima_or = {};
  // Whether this screen has told where the accounts are damaged.
  bool damage_told = false;

  // Whether `record` is the one the session logged in to.
  bool owns(const std::optional<yonghu>& record) const {
    return record && (record->mima == dangqian_mima ||
                      (!dangqian_mima_or.empty() && record->mima == dangqian_mima_or));
  }
  // The session's account verified, with the password field `mima`.
  void verified(std::string mima) {
    dangqian_mima = std::move(mima);
    dangqian_mima_or.clear();
  }
};

// Prints `message` as a line and ends the program (ProgramEnd), with the
// store's cause, where there is one, on standard error; what was typed
// meanwhile is not left to the shell.
[[noreturn]] void end_program(Session& session, std::string_view message,
                              const Status& cause = Status::ok());
// Likewise, with a failed change's cause as print_cause gives it.
[[noreturn]] void end_program(Session& session, std::string_view message, const Outcome& outcome);

// A screen's first step: the line "\n打开文件失败！" when the accounts cannot be
// read. The screen goes on either way. No table is read: every lookup and
// every change reads the accounts as they are at that moment. It begins the
// screen (AccountStore::begin_screen).
void load(Session& session);
// Begins a screen again without its check: a screen that asks its requests
// once more (another registration, another attempt to log in) waits for the
// store as a new one.
void begin_screen(Session& session);

// A screen's hold on the accounts, the check that they exist: where they
// cannot be read the program ends with "文件打开错误!", and where the hold
// cannot be closed with "文件无法关闭!".
class HoldOnAccounts {
 public:
  explicit HoldOnAccounts(Session& session);
  void close();

 private:
  Session& session_;
  std::unique_ptr<ReadHold> hold_;
};

// The first record of `zhanghu` as the accounts are now. Where they cannot be
// read the program ends with "文件打开错误!", as a screen whose open fails;
// where they are damaged before the record, standard error says so once.
std::optional<yonghu> look_up(Session& session, std::string_view zhanghu);

// Prints the line that tells what a change did, if it did not simply write:
// its refusal or the damage. Where the accounts could not be reached or
// written, or a password not hashed, the program ends with its message.
void report(Session& session, const Outcome& outcome);

// A cause on standard error, as the system's tools give it:
// "bank: 用户信息.txt.tmp: Permission denied".
void print_cause(Session& session, const Status& cause);
// A failed change's cause, and where the change may stand nonetheless, a
// second line that says so, since the screen's message tells of a failure:
// "bank: 用户信息.txt: the change may have been made nonetheless".
void print_cause(Session& session, const Outcome& outcome);
// Where the accounts are damaged, once a screen.
void tell_damage(Session& session, const Status& damage);

enum class Request { line, prompt };
// A secret field is typed unechoed on a terminal; with yes_then_hidden, echo
// stays off after it for the next request's field (Console::off_then_hidden).
enum class Secret { no, yes, yes_then_hidden };

// Shows `request` and reads one text field of at most kFieldLimit bytes. A
// longer one is refused with "输入过长！" and the request is shown again.
// A secret field is typed unechoed on a terminal.
std::string ask_text(Session& session, std::string_view request, Secret secret = Secret::no,
                     Request kind = Request::line);

// Asks for a new password with `request`. One that cannot be hashed whole (it
// holds a zero byte) is refused with "密码不能含有空字符！" and asked for again.
// On a terminal it is asked for a second time, "请再次输入密码:": a typo that
// nobody saw would lock the account's owner out. Where the two differ,
// "两次输入的密码不一致！", and both are asked for again. Through a pipe it is
// asked for once.
std::string ask_new_password(Session& session, std::string_view request);

}  // namespace bank
