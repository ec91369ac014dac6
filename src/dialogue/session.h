// SPDX-License-Identifier: MIT
// The dialogue kit: what every screen uses to talk with the user and to reach
// the store, which never prints.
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
  // The password field of the record the session verified: a record of the same
  // number with another is not the session's (a new owner's, or changed elsewhere).
  std::string dangqian_mima;
  // Another field the record may hold: the hash of a login's upgrade that may
  // stand, where no lookup could tell. Usually empty.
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

// Prints `message` and ends the program (ProgramEnd), the store's cause, if any,
// on standard error; what was typed meanwhile is not left to the shell.
[[noreturn]] void end_program(Session& session, std::string_view message,
                              const Status& cause = Status::ok());
// Likewise, with a failed change's cause as print_cause gives it.
[[noreturn]] void end_program(Session& session, std::string_view message, const Outcome& outcome);

// A screen's first step: begins it (AccountStore::begin_screen) and prints
// "\n打开文件失败！" where the accounts cannot be read; the screen goes on either
// way. No table is read: each lookup and change reads the accounts as they are.
void load(Session& session);
// Begins a screen again without its check, for one that asks its requests once
// more (another registration, another login): it waits for the store anew.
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

// Prints a change's refusal or damage. Where the accounts could not be reached
// or written, or no hash made, it ends the program with the message for it.
void report(Session& session, const Outcome& outcome);

// A cause on standard error, as the system's tools give it:
// "bank: 用户信息.txt.tmp: Permission denied".
void print_cause(Session& session, const Status& cause);
// A failed change's cause, and where it may stand, a second line that says so:
// "bank: 用户信息.txt: the change may have been made nonetheless".
void print_cause(Session& session, const Outcome& outcome);
// Where the accounts are damaged, once a screen.
void tell_damage(Session& session, const Status& damage);

enum class Request { line, prompt };
// A secret field is typed unechoed on a terminal; with yes_then_hidden, echo
// stays off after it for the next request's field (Console::off_then_hidden).
enum class Secret { no, yes, yes_then_hidden };

// Shows `request` and reads one text field of at most kFieldLimit bytes; a
// longer one is refused with "输入过长！" and the request shown again.
std::string ask_text(Session& session, std::string_view request, Secret secret = Secret::no,
                     Request kind = Request::line);

// Asks for a new password with `request`; one with a zero byte is refused with
// "密码不能含有空字符！" and asked again. On a terminal it is asked twice
// ("请再次输入密码:"), as an unseen typo would lock the owner out; where the two
// differ, "两次输入的密码不一致！" and both again. Through a pipe, once.
std::string ask_new_password(Session& session, std::string_view request);

}  // namespace bank
