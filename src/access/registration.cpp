#include <optional>

#include "access/credential.h"
#include "access/screens.h"

namespace bank {
namespace {

// One registration, from opening the file to the result line.
void register_one(Session& session) {
  Console& console = session.console;
  // Opening the file before the first request tells the user at once, not after
  // four fields, that nothing can be registered.
  switch (session.store.check_appendable()) {
    case ChangeResult::open_failed:
      end_program(session, "文件打开错误!");
    case ChangeResult::write_failed:
      end_program(session, "文件无法关闭!");
    default:
      break;
  }

  std::string zhanghu = ask_text(session, "请输入银行账户:");
  // The file is read afresh here: an account registered earlier in this visit,
  // or by another copy of the program meanwhile, counts as taken.
  if (session.store.read().find(zhanghu)) {
    console.print_line("该账户已存在！");
    return;
  }
  std::string mima = ask_text(session, "请输入密码:", Secret::yes);
  std::string xingming = ask_text(session, "请输入姓名:");
  std::string shenfenzheng = ask_text(session, "请输入身份证号:");

  // Hashing is slow on purpose; it is done before the lock is taken so that
  // other copies of the program are not kept waiting for it.
  std::optional<std::string> hash = hash_password(mima);
  // A password that the library cannot hash whole (one holding a zero byte)
  // is never stored: nothing is written and no success is claimed.
  if (!hash) return;
  bool was_taken = false;
  ChangeResult result = session.store.save(zhanghu, [&](std::optional<yonghu>& record) {
    // Tested again under the lock: the account may have been registered since
    // it was first looked up.
    if (record) {
      was_taken = true;
      return Edit::nothing();
    }
    return Edit::append(format_append(zhanghu, *hash, xingming, shenfenzheng));
  });
  switch (result) {
    case ChangeResult::written:
      console.print_line("注册成功!");
      return;
    case ChangeResult::unchanged:
      if (was_taken) console.print_line("该账户已存在！");
      return;
    case ChangeResult::damaged:
      console.print_line("用户文件已损坏！");
      return;
    case ChangeResult::open_failed:
      end_program(session, "文件打开错误!");
    case ChangeResult::write_failed:
      end_program(session, "文件无法关闭!");
  }
}

}  // namespace

void zhucescreen(Session& session) {
  Console& console = session.console;
  // The table is not used; the read shows the user that no file exists yet.
  load(session);
  int answer = 1;
  while (answer == 1) {
    register_one(session);
    console.print_line("按1再次注册，按0退出\n");
    console.print_prompt("下步操作:  ");
    answer = console.read_integer().value_or(0);
  }
}

}  // namespace bank
