// The password change. It needs the account's current password: without it any
// logged-in user could take over any other account.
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
    std::string new_mima = ask_new_password(session, "请输入新密码:");
    std::string hash;
    switch (hash_password(new_mima, &hash)) {
      case Hashing::done: {
        // The check is made on the file as it is under the lock, so a change
        // made earlier in this visit, or by another copy meanwhile, counts.
        Outcome outcome = session.store.change(zhanghu, [&](std::optional<yonghu>& record) {
          if (std::optional<Refusal> refusal = refusal_unless_verified(record, old_mima)) {
            return Edit::refuse(*refusal);
          }
          record->mima = hash;
          return Edit::rewrite();
        });
        if (outcome.kind == Outcome::Kind::written) {
          console.print_line("修改成功!");
        } else {
          report(session, outcome);
        }
        break;
      }
      case Hashing::zero_byte:
        // A password that the library cannot hash whole is never stored. As at
        // registration, nothing is written and no result is shown, rather than
        // a "密码错误" that would blame the current password.
        break;
      case Hashing::failed:
        end_program(session, "内存不足！");
    }
    console.print_line("按1继续修改，按0退出\n");
    console.print_prompt("下步操作:  ");
    answer = console.read_integer().value_or(0);
  }
}

}  // namespace bank
