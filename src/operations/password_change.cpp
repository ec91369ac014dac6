// The password change. It needs the account's current password: without it any
// logged-in user could take over any other account.
#include <optional>

#include "access/credential.h"
#include "operations/operations.h"

namespace bank {

void zhanghuxg(Session& session) {
  Console& console = session.console;
  load(session);
  int answer = 1;
  while (answer == 1) {
    std::string zhanghu = ask_text(session, "请输入银行账户:");
    std::string old_mima = ask_text(session, "请输入原密码:", Secret::yes);
    std::string new_mima = ask_text(session, "请输入新密码:", Secret::yes);
    std::optional<std::string> hash = hash_password(new_mima);
    // The check is made on the file as it is under the lock, so a change made
    // earlier in this visit, or by another copy meanwhile, counts.
    auto change = [&](std::optional<yonghu>& record) {
      if (!verify(record, old_mima)) return Edit::nothing();
      record->mima = *hash;
      return Edit::rewrite();
    };
    // A password that the library cannot hash whole (one holding a zero byte)
    // is never stored. As at registration, nothing is written and no result
    // is shown, rather than a "密码错误" that would blame the current password.
    ChangeResult result = hash ? session.store.save(zhanghu, change) : ChangeResult::unchanged;
    switch (result) {
      case ChangeResult::written:
        console.print_line("修改成功!");
        break;
      case ChangeResult::unchanged:
        if (hash) console.print_line("密码错误");
        break;
      case ChangeResult::damaged:
        console.print_line("用户文件已损坏！");
        break;
      case ChangeResult::open_failed:
        end_program(session, "文件打开错误!");
      case ChangeResult::write_failed:
        end_program(session, "文件无法关闭!");
    }
    console.print_line("按1继续修改，按0退出\n");
    console.print_prompt("下步操作:  ");
    answer = console.read_integer().value_or(0);
  }
}

}  // namespace bank
