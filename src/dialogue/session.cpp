// SPDX-License-Identifier: MIT
#include "dialogue/session.h"

namespace bank {

// An ok cause prints nothing, so callers can pass one along untested.
void print_cause(Session& session, const Status& cause) {
  if (!cause.is_ok()) session.console.print_error_line(prefix_lines("bank: ", cause.message()));
}

void print_cause(Session& session, const Outcome& outcome) {
  // Prints nothing for an ok cause; the second line below depends on the outcome's kind alone.
  print_cause(session, outcome.cause);
  if (outcome.kind == Outcome::Kind::may_stand) {
    session.console.print_error_line("bank: " + session.store.name() +
                                     ": the change may have been made nonetheless");
  }
}

// The flag is cleared by load() but not by begin_screen(), so a screen that repeats its requests
// still tells the damage once.
void tell_damage(Session& session, const Status& damage) {
  if (damage.is_ok() || session.damage_told) return;
  session.damage_told = true;
  print_cause(session, damage);
}

void end_program(Session& session, std::string_view message, const Status& cause) {
  // The kind serves only to reach the other overload: open_failed adds no second line, and an ok
  // cause leaves standard error empty.
  end_program(session, message, Outcome::of(Outcome::Kind::open_failed, cause));
}

// The message is buffered first, and print_error_line flushes before it writes, so the message
// comes out ahead of its cause. Throwing unwinds the callers, whose locals are destroyed on the
// way.
void end_program(Session& session, std::string_view message, const Outcome& outcome) {
  session.console.print_line(message);
  print_cause(session, outcome);
  session.console.flush();
  session.console.discard_unread_input_at_end();
  throw ProgramEnd{};
}

void begin_screen(Session& session) { session.store.begin_screen(); }

void load(Session& session) {
  begin_screen(session);
  session.damage_told = false;
  // Not fatal here: a later hold or lookup that fails decides how the screen ends.
  if (!session.store.check_readable().is_ok()) session.console.print_line("\n打开文件失败！");
}

HoldOnAccounts::HoldOnAccounts(Session& session) : session_(session) {
  Status s = session.store.hold(&hold_);
  // end_program throws, so no HoldOnAccounts exists whose hold failed.
  if (!s.is_ok()) end_program(session, "文件打开错误!", s);
}

// Callers close explicitly on their normal path, because a failure is reported by throwing; during
// unwinding hold_ is just destroyed.
void HoldOnAccounts::close() {
  Status s = hold_->close();
  if (!s.is_ok()) end_program(session_, "文件无法关闭!", s);
}

std::optional<yonghu> look_up(Session& session, std::string_view zhanghu) {
  Lookup lookup = session.store.find(zhanghu);
  if (!lookup.status.is_ok()) end_program(session, "文件打开错误!", lookup.status);
  tell_damage(session, lookup.damage);
  // An empty result means that no record was found, since a failed read has already ended the
  // program.
  return lookup.record;
}

void report(Session& session, const Outcome& outcome) {
  Console& console = session.console;
  switch (outcome.kind) {
    case Outcome::Kind::written:
    case Outcome::Kind::unchanged:
      return;
    case Outcome::Kind::damaged:
      console.print_line("用户文件已损坏！");
      tell_damage(session, outcome.cause);
      return;
    case Outcome::Kind::cannot_hash:
      // end_program does not return, so no case here falls into the next.
      end_program(session, "内存不足！");
    case Outcome::Kind::open_failed:
      end_program(session, "文件打开错误!", outcome);
    case Outcome::Kind::write_failed:
    case Outcome::Kind::may_stand:
      end_program(session, "文件无法关闭!", outcome);
    case Outcome::Kind::refused:
      break;
  }
  // Only a refused outcome gets here, and it must carry a refusal.
  switch (*outcome.refusal) {
    case Refusal::no_account:
      console.print_line("该账户不存在！");
      return;
    case Refusal::account_taken:
      console.print_line("该账户已存在！");
      return;
    case Refusal::wrong_password:
      console.print_line("密码错误");
      return;
    case Refusal::too_little:
      console.print_line("账户余额不足");
      return;
    case Refusal::too_much:
      console.print_line("超出余额上限！");
      return;
  }
}

std::string ask_text(Session& session, std::string_view request, Secret secret, Request kind) {
  Console& console = session.console;
  std::string text;
  for (;;) {
    if (kind == Request::line) {
      console.print_line(request);
    } else {
      console.print_prompt(request);
    }
    Console::Echo echo = secret == Secret::yes               ? Console::Echo::off_on_terminal
                         : secret == Secret::yes_then_hidden ? Console::Echo::off_then_hidden
                                                             : Console::Echo::on;
    // A token ends at a blank: typing "a b" answers this request with "a" and leaves "b" for the
    // next. An overlong token is consumed whole, so its tail is not taken for the repeated
    // request's answer.
    if (console.read_token(&text, kFieldLimit, echo) == Console::Token::ok) return text;
    console.print_line("输入过长！");
  }
}

std::string ask_new_password(Session& session, std::string_view request) {
  for (;;) {
    std::string password = ask_text(session, request, Secret::yes);
    if (password.find('\0') != std::string::npos) {
      // The hash takes a password up to its first zero byte only, so such a
      // password would let in everyone who types its first part.
      session.console.print_line("密码不能含有空字符！");
      continue;
    }
    // Twice on a terminal even if typed ahead, so that what follows never
    // depends on typing speed.
    if (!session.console.is_interactive()) return password;
    // The repeat needs no zero-byte test of its own, as it must equal a password that passed.
    if (ask_text(session, "请再次输入密码:", Secret::yes) == password) return password;
    session.console.print_line("两次输入的密码不一致！");
  }
}

}  // namespace bank
