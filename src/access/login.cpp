#include <memory>
#include <optional>

#include "access/credential.h"
#include "access/screens.h"

namespace bank {
namespace {

// Replaces a clear-text password of an older file by its hash, now that the
// user has typed it. Made on the file as it is under the lock, and only if the
// record still holds that clear text. Any failure leaves the clear text for the
// next login; the user is not troubled with it.
void upgrade_clear_text(Session& session, std::string_view zhanghu, std::string_view mima) {
  std::optional<std::string> hash = hash_password(mima);
  if (!hash) return;
  session.store.save(zhanghu, [&](std::optional<yonghu>& record) {
    if (!record || is_hashed(record->mima) || record->mima != mima) return Edit::nothing();
    record->mima = *hash;
    return Edit::rewrite();
  });
}

void close_check(Session& session, ReadableFile& file) {
  if (!file.close().is_ok()) end_program(session, "文件无法关闭!");
}

}  // namespace

void yonghudlscreen(Session& session, void (*function_menu)(Session&)) {
  Console& console = session.console;
  UserStore::Snapshot snapshot = load(session);
  for (;;) {
    // The handle is only the check that the file exists; it stays open while
    // the function menu runs, and the rewrites made meanwhile rename a new
    // file over it, which an open handle does not prevent.
    std::unique_ptr<ReadableFile> check;
    if (!session.store.open_check(&check).is_ok()) end_program(session, "文件打开错误!");
    std::string zhanghu = ask_text(session, "请输入银行账户:");
    std::string mima = ask_text(session, "请输入密码:", Secret::yes);
    std::optional<yonghu> record = snapshot.find(zhanghu);
    if (verify(record, mima)) {
      console.print_line("登录成功");
      session.dangqian = zhanghu;
      bool clear_text = !is_hashed(record->mima);
      snapshot = UserStore::Snapshot();  // Not needed any more; a large file is memory.
      if (clear_text) upgrade_clear_text(session, zhanghu, mima);
      function_menu(session);
      close_check(session, *check);
      return;
    }
    console.print_line("密码错误");
    console.pause();
    close_check(session, *check);
  }
}

}  // namespace bank
