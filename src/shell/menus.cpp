// SPDX-License-Identifier: MIT
#include "shell/menus.h"

#include <cstdint>
#include <new>

#include "access/screens.h"
#include "operations/operations.h"

namespace bank {

// Runs the console dialogue as two nested menu loops over one shared Session. run_bank builds the
// session and enters mainscreen, which starts login or registration. gerendlscreen, handed to the
// login screen as a function, offers the six account operations. Each loop prints its menu again
// after a screen returns or a choice is not offered, and 0 goes back to the caller.
void mainscreen(Session& session) {
  Console& console = session.console;
  for (;;) {
    console.print_line("**********  银行账户管理系统   **********");
    console.print_line("\n\n");
    console.print_line("**********     1.用户登录     **********");
    console.print_line("**********     2.用户注册     **********");
    console.print_line("**********     0.返回系统     **********");
    console.print_line("\n\n");
    console.print_prompt("请输入操作（0-2）；");
    // A token that is no number is a choice the menu does not offer.
    std::optional<std::int32_t> choice = console.read_integer();
    if (!choice) continue;
    switch (*choice) {
      case 0:
        return;
      case 1:
        // gerendlscreen is passed, not called, so yonghudlscreen decides whether the function menu
        // runs.
        yonghudlscreen(session, gerendlscreen);
        break;
      case 2:
        zhucescreen(session);
        break;
      default:
        break;
    }
  }
}

// Does no login check of its own, so a caller must have settled that before entering it.
void gerendlscreen(Session& session) {
  Console& console = session.console;
  for (;;) {
    console.print_line("**********       功能     **********");
    console.print_line("\n\n");
    console.print_line("**********     1.查询账户余额     **********");
    console.print_line("**********     2.存款             **********");
    console.print_line("**********     3.取款             **********");
    console.print_line("**********     4.账户插入         **********");
    console.print_line("**********     5.账户修改         **********");
    console.print_line("**********     6.账户删除         **********");
    console.print_line("**********     0.返回系统         **********");
    console.print_line("\n\n");
    console.print_prompt("请输入操作（0-6）；");
    std::optional<std::int32_t> choice = console.read_integer();
    // Read as unsigned, every negative choice is above 6 too.
    if (!choice || static_cast<std::uint32_t>(*choice) > 6) continue;
    // Only 0 to 6 get here, so no default is needed: -1, for example, reads as 4294967295 and was
    // skipped above.
    switch (*choice) {
      case 0:
        return;
      case 1:
        zhanghuye(session);
        break;
      case 2:
        cunkuan(session);
        break;
      case 3:
        qukuan(session);
        break;
      case 4:
        zhanghucr(session);
        break;
      case 5:
        zhanghuxg(session);
        break;
      case 6:
        zhanghusc(session);
        break;
    }
  }
}

int run_bank(Console& console, AccountStore& store) {
  Session session{console, store, {}, {}};
  // A ProgramEnd thrown at any depth unwinds both menus and ends the program as choosing 0 does.
  try {
    mainscreen(session);
  } catch (const ProgramEnd&) {
  } catch (const std::bad_alloc&) {
    // Nothing is written half: every change is whole in memory or on disk
    // before it is made.
    console.print_line("内存不足！");
    console.discard_unread_input_at_end();
  }
  // Placed after the handlers so that a normal return, ProgramEnd and a failed allocation all
  // reach it.
  console.flush();
  return 0;
}

}  // namespace bank
