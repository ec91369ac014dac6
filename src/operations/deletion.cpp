// SPDX-License-Identifier: MIT
// The account deletion, which needs the password of the account it deletes.
#include "access/credential.h"
#include "operations/operations.h"

namespace bank {
namespace {

Edit close_account(const std::optional<yonghu>& record, std::string_view mima) {
  if (std::optional<Edit> refused = unless_verified(record, mima)) return *refused;
  return Edit::remove();
}

// Unlike the other screens, a deletion that cannot reach the file does not end
// the program.
void say_open_failed(Session& session, const Outcome& outcome) {
  session.console.print_line("\n\n打开文件失败\n");
  print_cause(session, outcome);
}

}  // namespace

void zhanghusc(Session& session) {
  Console& console = session.console;
  load(session);
  std::string zhanghu = ask_text(session, "\n\n输入要删除的账户:", Secret::no, Request::prompt);
  // The password is asked for after the lookup: keys typed meanwhile stay hidden.
  console.hide_next_token();
  Lookup lookup = session.store.find(zhanghu);
  if (!lookup.status.is_ok()) {
    say_open_failed(session, Outcome::of(Outcome::Kind::open_failed, lookup.status));
    return;
  }
  tell_damage(session, lookup.damage);
  if (!lookup.record) {
    console.print_line("该账户不存在！");
    return;
  }
  std::string mima = ask_text(session, "请输入密码:", Secret::yes);
  Outcome outcome = session.store.change(
      zhanghu, [&](const std::optional<yonghu>& record) { return close_account(record, mima); });
  switch (outcome.kind) {
    case Outcome::Kind::open_failed:
    case Outcome::Kind::write_failed:
    case Outcome::Kind::may_stand:
      say_open_failed(session, outcome);
      return;
    default:
      report(session, outcome);
  }
}

}  // namespace bank
