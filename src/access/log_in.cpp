// SPDX-License-Identifier: MIT
#include "access/log_in.h"

#include <optional>

#include "access/credential.h"

namespace bank {

bool log_in(Session& session, std::string* mima) {
  Console& console = session.console;
  std::string zhanghu = ask_text(session, "请输入银行账户:");
  console.hide_next_token();
  *mima = ask_text(session, "请输入密码:", Secret::yes);
  // The account as it is now, so that an account registered, or a password
  // changed, by another console since the screen opened counts.
  std::optional<yonghu> record = look_up(session, zhanghu);
  Verdict verdict = verify(record, *mima);
  if (verdict == Verdict::failed) end_program(session, "内存不足！");
  if (verdict != Verdict::match) return false;
  console.print_line("登录成功");
  session.dangqian = zhanghu;
  session.verified(record->mima);
  return true;
}

}  // namespace bank
