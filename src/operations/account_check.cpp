// The account check: a second login from inside the function menu. It only
// reads; the legacy upgrade of a clear-text password is left to the login.
#include <memory>

#include "access/credential.h"
#include "operations/operations.h"

namespace bank {

void zhanghucr(Session& session) {
  Console& console = session.console;
  UserStore::Snapshot snapshot = load(session);
  std::unique_ptr<ReadableFile> check;
  if (!session.store.open_check(&check).is_ok()) end_program(session, "文件打开错误!");
  console.print_line("插入新的账户");
  std::string zhanghu = ask_text(session, "请输入银行账户:");
  std::string mima = ask_text(session, "请输入密码:", Secret::yes);
  if (verify(snapshot.find(zhanghu), mima)) {
    console.print_line("登录成功");
    session.dangqian = zhanghu;
  } else {
    console.print_line("密码错误");
    console.pause();
  }
  if (!check->close().is_ok()) end_program(session, "文件无法关闭!");
}

}  // namespace bank
