// SPDX-License-Identifier: MIT
// The account check: a second login from inside the function menu. It only
// reads; the legacy upgrade of a clear-text password is left to the login.
#include "access/credential.h"
#include "operations/operations.h"

namespace bank {

void zhanghucr(Session& session) {
  Console& console = session.console;
  load(session);
  FileCheck check(session);
  console.print_line("插入新的账户");
  std::string zhanghu = ask_text(session, "请输入银行账户:");
  console.hide_next_token();
  std::string mima = ask_text(session, "请输入密码:", Secret::yes);
  std::optional<yonghu> record = look_up(session, zhanghu);
  Verdict verdict = verify(record, mima);
  if (verdict == Verdict::failed) end_program(session, "内存不足！");
  if (verdict == Verdict::match) {
    console.print_line("登录成功");
    session.dangqian = zhanghu;
    session.verified(record->mima);
  } else {
    console.print_line("密码错误");
    console.pause();
  }
  check.close();
}

}  // namespace bank
