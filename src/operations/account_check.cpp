// SPDX-License-Identifier: MIT
// The account check: a second login from inside the function menu. It only
// reads; the legacy upgrade of a clear-text password is left to the login.
#include "access/log_in.h"
#include "operations/operations.h"

namespace bank {

void zhanghucr(Session& session) {
  Console& console = session.console;
  load(session);
  HoldOnAccounts hold(session);
  console.print_line("插入新的账户");
  std::string mima;
  if (!log_in(session, &mima)) {
    console.print_line("密码错误");
    console.pause();
  }
  hold.close();
}

}  // namespace bank
