// SPDX-License-Identifier: MIT
#include <optional>

#include "access/credential.h"
#include "access/screens.h"

namespace bank {
namespace {

// A new account, unless its number is taken.
Edit open_account(const std::optional<yonghu>& record, const yonghu& added) {
  return record ? Edit::refuse(Refusal::account_taken) : Edit::append(added);
}

void register_one(Session& session) {
  Console& console = session.console;
  // Opening the file before the first request tells the user at once, not after
  // four fields, that nothing can be registered.
  report(session, session.store.check_appendable());

  std::string zhanghu = ask_text(session, "请输入银行账户:");
  // The password is asked for after the lookup: keys typed meanwhile stay hidden.
  console.hide_next_token();
  // Looked up in the file as it is now: an account registered earlier in this
  // visit, or by another copy of the program meanwhile, counts as taken.
  if (look_up(session, zhanghu)) {
    console.print_line("该账户已存在！");
    return;
  }
  std::string mima = ask_new_password(session, "请输入密码:");
  std::string xingming = ask_text(session, "请输入姓名:");
  std::string shenfenzheng = ask_text(session, "请输入身份证号:");

  // Hashing is slow on purpose; it is done before the lock is taken so that
  // other copies of the program are not kept waiting for it. The password
  // holds no zero byte: ask_new_password refuses one.
  yonghu added{zhanghu, {}, xingming, shenfenzheng, 0};
  if (hash_password(mima, &added.mima) != Hashing::done) end_program(session, "内存不足！");
  // Tested again under the lock: the account may have been registered since
  // it was first looked up.
  Outcome outcome = session.store.change(
      zhanghu, [&](const std::optional<yonghu>& record) { return open_account(record, added); });
  if (outcome.kind == Outcome::Kind::written) {
    console.print_line("注册成功!");
  } else {
    report(session, outcome);
  }
}

}  // namespace

void zhucescreen(Session& session) {
  Console& console = session.console;
  // Nothing is looked up yet; the read shows the user that no file exists yet.
  // The check of what a registration may write comes right after it, with
  // nothing read between: a database answers both together.
  session.store.will_check_appendable();
  load(session);
  int answer = 1;
  while (answer == 1) {
    register_one(session);
    console.print_line("按1再次注册，按0退出\n");
    console.print_prompt("下步操作:  ");
    answer = console.read_integer().value_or(0);
    begin_screen(session);
  }
}

}  // namespace bank
