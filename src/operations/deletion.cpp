// The account deletion. It needs the password of the account to delete, and
// never empties the file before it knows what to write: the new file replaces
// the old one whole, or the old one stays.
#include "access/credential.h"
#include "operations/operations.h"

namespace bank {

void zhanghusc(Session& session) {
  Console& console = session.console;
  load(session);
  std::string zhanghu = ask_text(session, "\n\n输入要删除的账户:", Secret::no, Request::prompt);
  if (!session.store.find(zhanghu)) {
    console.print_line("该账户不存在！");
    return;
  }
  std::string mima = ask_text(session, "请输入密码:", Secret::yes);
  Outcome outcome = session.store.change(zhanghu, [&](std::optional<yonghu>& record) {
    if (std::optional<Refusal> refusal = refusal_unless_verified(record, mima)) {
      return Edit::refuse(*refusal);
    }
    record.reset();
    return Edit::rewrite();
  });
  if (outcome.kind == Outcome::Kind::open_failed || outcome.kind == Outcome::Kind::write_failed) {
    // Unlike the other screens, a failed deletion does not end the program.
    console.print_line("\n\n打开文件失败\n");
    print_cause(session, outcome);
    return;
  }
  report(session, outcome);
}

}  // namespace bank
