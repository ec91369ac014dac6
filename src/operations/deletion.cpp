// The account deletion. It needs the password of the account to delete, and
// never empties the file before it knows what to write: the new file replaces
// the old one whole, or the old one stays.
#include "access/credential.h"
#include "operations/operations.h"

namespace bank {

void zhanghusc(Session& session) {
  Console& console = session.console;
  yonghubiao table = load(session);
  std::string zhanghu = ask_text(session, "\n\n输入要删除的账户:", Secret::no, Request::prompt);
  if (!find(table, zhanghu)) {
    console.print_line("该账户不存在！");
    return;
  }
  table = yonghubiao();
  std::string mima = ask_text(session, "请输入密码:", Secret::yes);
  ChangeResult result = session.store.save([&](yonghubiao& fresh) {
    if (!verify(fresh, zhanghu, mima)) return Edit::nothing();
    fresh.records.erase(fresh.records.begin() + static_cast<std::ptrdiff_t>(*find(fresh, zhanghu)));
    return Edit::rewrite();
  });
  switch (result) {
    case ChangeResult::written:
      return;
    case ChangeResult::unchanged:
      console.print_line("密码错误");
      return;
    case ChangeResult::damaged:
      console.print_line("用户文件已损坏！");
      return;
    case ChangeResult::open_failed:
    case ChangeResult::write_failed:
      // Unlike the other screens, a failed deletion does not end the program.
      console.print_line("\n\n打开文件失败\n");
      return;
  }
}

}  // namespace bank
