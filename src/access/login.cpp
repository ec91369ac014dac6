#include <optional>

#include "access/credential.h"
#include "access/screens.h"

namespace bank {
namespace {

// Replaces a clear-text password of an older file by its hash, now that the
// user has typed it. Made on the file as it is under the lock, and only if the
// record still holds that clear text. Any failure leaves the clear text for the
// next login; the user is not troubled with it.
void upgrade_clear_text(Session& session, const std::string& zhanghu, const std::string& mima) {
  std::string hash;
  if (hash_password(mima, &hash) != Hashing::done) return;
  session.store.change(zhanghu, [&](std::optional<yonghu>& record) {
    if (!record || is_hashed(record->mima) || record->mima != mima) return Edit::none();
    record->mima = hash;
    return Edit::rewrite();
  });
}

}  // namespace

void yonghudlscreen(Session& session, void (*function_menu)(Session&)) {
  Console& console = session.console;
  load(session);
  for (;;) {
    // The handle is only the check that the file exists; it stays open while
    // the function menu runs, and the rewrites made meanwhile rename a new
    // file over it, which an open handle does not prevent.
    FileCheck check(session);
    std::string zhanghu = ask_text(session, "请输入银行账户:");
    std::string mima = ask_text(session, "请输入密码:", Secret::yes);
    // Each attempt looks the account up in the file as it is then, so an
    // account registered, or a password changed, by another copy of the
    // program since the screen opened counts.
    std::optional<yonghu> record = session.store.find(zhanghu);
    Verdict verdict = verify(record, mima);
    if (verdict == Verdict::failed) end_program(session, "内存不足！");
    if (verdict == Verdict::match) {
      console.print_line("登录成功");
      session.dangqian = zhanghu;
      if (!is_hashed(record->mima)) upgrade_clear_text(session, zhanghu, mima);
      function_menu(session);
      check.close();
      return;
    }
    console.print_line("密码错误");
    console.pause();
    check.close();
  }
}

}  // namespace bank
