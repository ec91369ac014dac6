// SPDX-License-Identifier: MIT
#include "shell/file_dialogue.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "shell/menus.h"
#include "store/file/file_store.h"

namespace bank {
namespace {

// How much of the file a change has written, once it has run for a second (a
// large file, or a wait for the lock), where standard error is a terminal.
class ProgressLine {
 public:
  explicit ProgressLine(Console& console) : console_(console) {}

  void start() {
    started_ = std::chrono::steady_clock::now();
    shown_ = -1;
  }
  void show(std::uint64_t done, std::uint64_t all) {
    if (std::chrono::steady_clock::now() - started_ < std::chrono::seconds(1)) return;
    const int percent = all == 0 ? 100 : static_cast<int>(std::min(done, all) * 100 / all);
    if (percent == shown_) return;
    shown_ = percent;
    console_.show_progress("正在写入用户文件……" + std::to_string(percent) + "%");
  }
  void end() { console_.end_progress(); }
  void tell_lock_wait() { console_.print_error_line(kLockWaitNotice); }

 private:
  Console& console_;
  std::chrono::steady_clock::time_point started_;
  int shown_ = -1;  // the percent on the line now
};

// The file store as the dialogue uses it: each change has its progress line,
// erased when it ends.
class StoreShowingProgress final : public AccountStoreWrapper {
 public:
  StoreShowingProgress(AccountStore& store, ProgressLine& progress)
      : AccountStoreWrapper(store), progress_(progress) {}

 protected:
  Outcome transact(std::string_view zhanghu, const Decide& decide) override {
    progress_.start();
    Outcome outcome = AccountStoreWrapper::transact(zhanghu, decide);
    progress_.end();
    return outcome;
  }

 private:
  ProgressLine& progress_;
};

}  // namespace

int run_bank(Console& console, FileSystem& fs, const std::string& user_file_path) {
  // Each made after what it refers to.
  ProgressLine progress(console);
  FileStore file_store(
      fs, user_file_path, [&progress] { progress.tell_lock_wait(); },
      [&progress](std::uint64_t done, std::uint64_t all) { progress.show(done, all); });
  StoreShowingProgress store(file_store, progress);
  return run_bank(console, store);
}

}  // namespace bank
