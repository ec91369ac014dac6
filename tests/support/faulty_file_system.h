// SPDX-License-Identifier: MIT
// A file system that passes every call to a real one, except the calls (one,
// or two for a double fault) that a test has chosen to fail. It also logs the
// steps it was asked for, so a test can find every failure point of a path by
// running it once; and it runs a test's hook right after a name is removed,
// the moment another process could plant something there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "support/printers.h"

namespace bank::testing {

namespace detail {
class FaultyLocked;
}

class FaultyFileSystem final : public FileSystem {
 public:
  explicit FaultyFileSystem(FileSystem& real) : real_(real) {}

  // Makes the nth call (counting from 1) of `op` fail from now on. A failing
  // write first hands half of its bytes on, as a short write on a full disk
  // does.
  void fail(FsOp op, int nth = 1) {
    faults_.clear();
    counts_.clear();
    armed_ = true;
    also_fail(op, nth);
  }
  // Makes the mth call of `op` fail as well, counted from the same moment as
  // fail()'s: the second of a double fault. It may be a call of the same step.
  void also_fail(FsOp op, int mth) { faults_.push_back({op, mth, false}); }
  void disarm() { armed_ = false; }
  // True when every failure armed has fired.
  bool failed() const {
    for (const Fault& f : faults_) {
      if (!f.fired) return false;
    }
    return !faults_.empty();
  }
  // How many of them fired.
  int failures() const {
    int fired = 0;
    for (const Fault& f : faults_) fired += f.fired;
    return fired;
  }

  // Runs `hook()` as each call of `op` begins, before it reaches the real
  // file system: the moment another program could step in.
  void before(FsOp op, std::function<void()> hook) { before_[op] = std::move(hook); }

  // Runs `hook(path)` after each successful remove.
  void after_remove(std::function<void(const std::string&)> hook) {
    after_remove_ = std::move(hook);
  }

  const std::vector<FsOp>& log() const { return log_; }
  // For each logged call, whether it was made while the store held the user
  // file's lock (or was the taking of the lock itself): the calls of a change,
  // as opposed to a screen's plain reads.
  const std::vector<bool>& under_lock() const { return under_lock_; }
  // The owners handed to set_owner, in order.
  const std::vector<FileOwner>& owners_set() const { return owners_set_; }
  void clear_log() {
    log_.clear();
    under_lock_.clear();
    owners_set_.clear();
  }

  // True when this call is the one to fail.
  bool should_fail(FsOp op) {
    if (auto hook = before_.find(op); hook != before_.end() && hook->second) {
      // A copy, so that the hook may replace itself.
      std::function<void()> run = hook->second;
      run();
    }
    log_.push_back(op);
    under_lock_.push_back(op == FsOp::lock || locks_held_ > 0);
    if (!armed()) return false;
    const int nth = ++counts_[op];
    for (Fault& f : faults_) {
      if (!f.fired && f.op == op && f.nth == nth) {
        f.fired = true;
        return true;
      }
    }
    return false;
  }
  void record_owner(const FileOwner& owner) { owners_set_.push_back(owner); }

  Status open_for_reading(const std::string& path, std::unique_ptr<ReadableFile>* out) override;
  Status open_for_appending(const std::string& path, std::unique_ptr<WritableFile>* out) override;
  Status lock(const std::string& path, Create create, const std::function<void()>& waiting,
              std::unique_ptr<LockedFile>* out) override;
  Status create_temporary(const std::string& path, std::unique_ptr<WritableFile>* out) override;
  Status rename(const std::string& from, const std::string& to) override {
    if (should_fail(FsOp::rename)) return injected(FsOp::rename);
    return real_.rename(from, to);
  }
  Status sync_dir(const std::string& dir) override {
    if (should_fail(FsOp::sync_dir)) return injected(FsOp::sync_dir);
    return real_.sync_dir(dir);
  }
  Status remove(const std::string& path) override {
    if (should_fail(FsOp::remove)) return injected(FsOp::remove);
    Status s = real_.remove(path);
    if (s.is_ok() && after_remove_) after_remove_(path);
    return s;
  }

  static Status injected(FsOp op) {
    return Status::io_error(std::string("injected failure of ") + fs_op_name(op));
  }

 private:
  struct Fault {
    FsOp op;
    int nth;
    bool fired;
  };
  bool armed() {
    if (!armed_) return false;
    for (const Fault& f : faults_) {
      if (!f.fired) return true;
    }
    return false;
  }

  FileSystem& real_;
  bool armed_ = false;
  std::vector<Fault> faults_;
  std::map<FsOp, int> counts_;
  std::vector<FsOp> log_;
  std::vector<bool> under_lock_;
  std::vector<FileOwner> owners_set_;
  std::function<void(const std::string&)> after_remove_;
  std::map<FsOp, std::function<void()>> before_;
  int locks_held_ = 0;
  friend class detail::FaultyLocked;
};

namespace detail {

class FaultyReadable final : public ReadableFile {
 public:
  FaultyReadable(FaultyFileSystem& fs, std::unique_ptr<ReadableFile> real)
      : fs_(fs), real_(std::move(real)) {}
  Status read(std::uint64_t offset, char* buffer, std::size_t size, std::size_t* got) override {
    if (fs_.should_fail(FsOp::read)) return FaultyFileSystem::injected(FsOp::read);
    return real_->read(offset, buffer, size, got);
  }
  Status close() override {
    if (closed_) return Status::ok();
    closed_ = true;
    Status s = real_->close();
    if (fs_.should_fail(FsOp::close_read)) return FaultyFileSystem::injected(FsOp::close_read);
    return s;
  }
  Status identify(FileIdentity* out) override {
    if (fs_.should_fail(FsOp::identify)) return FaultyFileSystem::injected(FsOp::identify);
    return real_->identify(out);
  }

 private:
  FaultyFileSystem& fs_;
  std::unique_ptr<ReadableFile> real_;
  bool closed_ = false;
};

class FaultyLocked final : public LockedFile {
 public:
  FaultyLocked(FaultyFileSystem& fs, std::unique_ptr<LockedFile> real)
      : fs_(fs), real_(std::move(real)) {
    ++fs_.locks_held_;
  }
  ~FaultyLocked() override { --fs_.locks_held_; }

  const std::string& path() const override { return real_->path(); }
  FileOwner owner() const override { return real_->owner(); }
  std::uint64_t size() const override { return real_->size(); }
  Status read(std::uint64_t offset, char* buffer, std::size_t size, std::size_t* got) override {
    if (fs_.should_fail(FsOp::read)) return FaultyFileSystem::injected(FsOp::read);
    return real_->read(offset, buffer, size, got);
  }
  Status check_unchanged() override {
    if (fs_.should_fail(FsOp::stat)) return FaultyFileSystem::injected(FsOp::stat);
    return real_->check_unchanged();
  }
  Status look_again() override {
    if (fs_.should_fail(FsOp::stat)) return FaultyFileSystem::injected(FsOp::stat);
    return real_->look_again();
  }

 private:
  FaultyFileSystem& fs_;
  std::unique_ptr<LockedFile> real_;
};

class FaultyWritable final : public WritableFile {
 public:
  FaultyWritable(FaultyFileSystem& fs, std::unique_ptr<WritableFile> real)
      : fs_(fs), real_(std::move(real)) {}
  Status append(std::string_view data) override {
    if (fs_.should_fail(FsOp::write)) {
      real_->append(data.substr(0, data.size() / 2));
      return FaultyFileSystem::injected(FsOp::write);
    }
    return real_->append(data);
  }
  Status set_owner(const FileOwner& owner) override {
    fs_.record_owner(owner);
    if (fs_.should_fail(FsOp::set_owner)) return FaultyFileSystem::injected(FsOp::set_owner);
    return real_->set_owner(owner);
  }
  Status sync() override {
    if (fs_.should_fail(FsOp::sync)) return FaultyFileSystem::injected(FsOp::sync);
    return real_->sync();
  }
  Status close() override {
    if (closed_) return Status::ok();
    closed_ = true;
    Status s = real_->close();
    if (fs_.should_fail(FsOp::close)) return FaultyFileSystem::injected(FsOp::close);
    return s;
  }

 private:
  FaultyFileSystem& fs_;
  std::unique_ptr<WritableFile> real_;
  bool closed_ = false;
};

}  // namespace detail

inline Status FaultyFileSystem::open_for_reading(const std::string& path,
                                                 std::unique_ptr<ReadableFile>* out) {
  if (should_fail(FsOp::open_read)) return injected(FsOp::open_read);
  std::unique_ptr<ReadableFile> real;
  Status s = real_.open_for_reading(path, &real);
  if (s.is_ok()) *out = std::make_unique<detail::FaultyReadable>(*this, std::move(real));
  return s;
}

inline Status FaultyFileSystem::open_for_appending(const std::string& path,
                                                   std::unique_ptr<WritableFile>* out) {
  if (should_fail(FsOp::open_append)) return injected(FsOp::open_append);
  std::unique_ptr<WritableFile> real;
  Status s = real_.open_for_appending(path, &real);
  if (s.is_ok()) *out = std::make_unique<detail::FaultyWritable>(*this, std::move(real));
  return s;
}

inline Status FaultyFileSystem::lock(const std::string& path, Create create,
                                     const std::function<void()>& waiting,
                                     std::unique_ptr<LockedFile>* out) {
  if (should_fail(FsOp::lock)) return injected(FsOp::lock);
  std::unique_ptr<LockedFile> real;
  Status s = real_.lock(path, create, waiting, &real);
  if (s.is_ok()) *out = std::make_unique<detail::FaultyLocked>(*this, std::move(real));
  return s;
}

inline Status FaultyFileSystem::create_temporary(const std::string& path,
                                                 std::unique_ptr<WritableFile>* out) {
  if (should_fail(FsOp::create_temp)) return injected(FsOp::create_temp);
  std::unique_ptr<WritableFile> real;
  Status s = real_.create_temporary(path, &real);
  if (s.is_ok()) *out = std::make_unique<detail::FaultyWritable>(*this, std::move(real));
  return s;
}

}  // namespace bank::testing
