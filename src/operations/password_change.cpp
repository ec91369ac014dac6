// SPDX-License-Identifier: MIT
// The password change. It needs the current password: else any logged-in user
// could take over any other account.
#include "access/credential.h"
#include "operations/operations.h"

namespace bank {
namespace {

Edit set_password(const std::optional<yonghu>& record, std::string_view old_mima,
                  const std::string& hash) {
  if (std::optional<Edit> refused = unless_verified(record, old_mima)) return *refused;
  yonghu changed = *record;
  changed.mima = hash;
  return Edit::replace(changed);
}

void change_one(Session& session) {
  Console& console = session.console;
  std::string zhanghu = ask_text(session, "请输入银行账户:");
  console.hide_next_token();
  // The current password is checked before the new one is asked, as passwd
  // does, in the same time for an account with no record; echo stays off.
  std::string old_mima = ask_text(session, "请输入原密码:", Secret::yes_then_hidden);
  switch (verify(look_up(session, zhanghu), old_mima)) {
    case Verdict::match:
      break;
    case Verdict::mismatch:
      console.print_line("密码错误");
      return;
    case Verdict::failed:
      end_program(session, "内存不足！");
  }
  std::string new_mima = ask_new_password(session, "请输入新密码:");
  // The new password holds no zero byte: ask_new_password refuses one.
  std::string hash;
  if (hash_password(new_mima, &hash) != Hashing::done) end_program(session, "内存不足！");
  // Checked again under the lock, on the file as it is then: a change made by
  // another copy meanwhile counts.
  Outcome outcome = session.store.change(zhanghu, [&](const std::optional<yonghu>& record) {
    return set_password(record, old_mima, hash);
  });
  if (outcome.kind == Outcome::Kind::written) {
    // The session's own account keeps its login under the new password.
    if (zhanghu == session.dangqian) session.verified(hash);
    console.print_line("修改成功!");
  } else {
    report(session, outcome);
  }
}

}  // namespace

void zhanghuxg(Session& session) {
  Console& console = session.console;
  load(session);
  int answer = 1;
  while (answer == 1) {
    change_one(session);
    console.print_line("按1继续修改，按0退出\n");
    console.print_prompt("下步操作:  ");
    answer = console.read_integer().value_or(0);
    begin_screen(session);
  }
}

}  // namespace bank
