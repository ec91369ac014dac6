// SPDX-License-Identifier: MIT
#include "shell/file_dialogue.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "shell/menus.h"
#include "store/file/file_store.h"

namespace bank {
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

}  // namespace bank
