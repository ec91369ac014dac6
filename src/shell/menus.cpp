// SPDX-License-Identifier: MIT
#include "shell/menus.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>

#include "access/screens.h"
#include "operations/operations.h"
#include "store/file_store.h"

namespace bank {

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

namespace {

// The file store as the dialogue uses it: a change that has run for a second
// (on a large file, or after waiting for another program's lock) says on
// standard error how much of the file it has written, where standard error is
// a terminal, and erases the line when it ends.
class FileStoreShowingProgress final : public AccountStoreWrapper {
 public:
  FileStoreShowingProgress(Console& console, FileSystem& fs, const std::string& path)
      : AccountStoreWrapper(store_),
        console_(console),
        store_(
            fs, path, [this] { console_.print_error_line(kLockWaitNotice); },
            [this](std::uint64_t done, std::uint64_t all) { show(done, all); }) {}

  Outcome change(std::string_view zhanghu, const Change& edit) override {
    started_ = std::chrono::steady_clock::now();
    shown_ = -1;
    Outcome outcome = AccountStoreWrapper::change(zhanghu, edit);
    console_.end_progress();
    return outcome;
  }

 private:
  void show(std::uint64_t done, std::uint64_t all) {
    if (std::chrono::steady_clock::now() - started_ < std::chrono::seconds(1)) return;
    const int percent = all == 0 ? 100 : static_cast<int>(std::min(done, all) * 100 / all);
    if (percent == shown_) return;
    shown_ = percent;
    console_.show_progress("正在写入用户文件……" + std::to_string(percent) + "%");
  }

  Console& console_;
  FileStore store_;
  std::chrono::steady_clock::time_point started_;
  int shown_ = -1;  // the percent on the line now
};

}  // namespace

int run_bank(Console& console, FileSystem& fs, const std::string& user_file_path) {
  FileStoreShowingProgress store(console, fs, user_file_path);
  return run_bank(console, store);
}

int run_bank(Console& console, AccountStore& store) {
  Session session{console, store, {}, {}};
  try {
    mainscreen(session);
  } catch (const ProgramEnd&) {
  } catch (const std::bad_alloc&) {
    // Nothing is written half: every change is whole in memory or on disk
    // before it is made.
    console.print_line("内存不足！");
  }
  console.flush();
  return 0;
}

}  // namespace bank
