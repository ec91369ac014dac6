// A file system that passes every call to a real one, except the single call
// that a test has chosen to fail. It also logs the steps it was asked for, so
// a test can find every failure point of a path by running it once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace bank::testing {

namespace detail {
class FaultyLocked;
}

class FaultyFileSystem final : public FileSystem {
 public:
  explicit FaultyFileSystem(FileSystem& real) : real_(real) {}

  // Makes the nth call (counting from 1) of `op` fail from now on. A failing
  // write first hands half of its bytes on, as a short write on a full disk does.
  void fail(FsOp op, int nth = 1) {
    fail_op_ = op;
    fail_nth_ = nth;
    armed_ = true;
    fired_ = false;
    counts_.clear();
  }
  void disarm() { armed_ = false; }
  bool failed() const { return fired_; }
  const std::vector<FsOp>& log() const { return log_; }
  // For each logged call, whether it was made while the store held the user
  // file's lock (or was the taking of the lock itself): the calls of a change,
  // as opposed to a screen's plain reads.
  const std::vector<bool>& under_lock() const { return under_lock_; }
  void clear_log() {
    log_.clear();
    under_lock_.clear();
  }

  // True when this call is the one to fail.
  bool should_fail(FsOp op) {
    log_.push_back(op);
    under_lock_.push_back(op == FsOp::lock || locks_held_ > 0);
    if (!armed_) return false;
    if (op != fail_op_ || ++counts_[op] != fail_nth_) return false;
    fired_ = true;
    armed_ = false;
    return true;
  }

  Status open_for_reading(const std::string& path, std::unique_ptr<ReadableFile>* out) override;
  Status open_for_appending(const std::string& path, std::unique_ptr<WritableFile>* out) override;
  Status create_temporary(const std::string& path, std::unique_ptr<WritableFile>* out) override;
  Status lock(const std::string& path, std::unique_ptr<LockedFile>* out) override;
  Status rename(const std::string& from, const std::string& to) override {
    if (should_fail(FsOp::rename)) return injected(FsOp::rename);
    return real_.rename(from, to);
  }
  Status sync_dir(const std::string& dir) override {
    if (should_fail(FsOp::sync_dir)) return injected(FsOp::sync_dir);
    return real_.sync_dir(dir);
  }
  Status remove(const std::string& path) override { return real_.remove(path); }

  static Status injected(FsOp op) {
    return Status::io_error(std::string("injected failure of ") + fs_op_name(op));
  }

 private:
  FileSystem& real_;
  bool armed_ = false;
  bool fired_ = false;
  FsOp fail_op_ = FsOp::open_read;
  int fail_nth_ = 0;
  std::map<FsOp, int> counts_;
  std::vector<FsOp> log_;
  std::vector<bool> under_lock_;
  int locks_held_ = 0;
  friend class detail::FaultyLocked;
};

namespace detail {

class FaultyReadable final : public ReadableFile {
 public:
  FaultyReadable(FaultyFileSystem& fs, std::unique_ptr<ReadableFile> real)
      : fs_(fs), real_(std::move(real)) {}
  Status read_all(FileBytes* out) override {
    if (fs_.should_fail(FsOp::read)) return FaultyFileSystem::injected(FsOp::read);
    return real_->read_all(out);
  }
  Status close() override {
    if (closed_) return Status::ok();
    closed_ = true;
    Status s = real_->close();
    if (fs_.should_fail(FsOp::close_read)) return FaultyFileSystem::injected(FsOp::close_read);
    return s;
  }

 private:
  FaultyFileSystem& fs_;
  std::unique_ptr<ReadableFile> real_;
  bool closed_ = false;
};

class FaultyWritable final : public WritableFile {
 public:
  FaultyWritable(FaultyFileSystem& fs, std::unique_ptr<WritableFile> real)
      : fs_(fs), real_(std::move(real)) {}
  Status append(std::string_view data) override {
    if (fs_.should_fail(FsOp::write)) {
      real_->append(data.substr(0, data.size() / 2));
      real_->flush();
      return FaultyFileSystem::injected(FsOp::write);
    }
    return real_->append(data);
  }
  Status flush() override {
    if (fs_.should_fail(FsOp::flush)) return FaultyFileSystem::injected(FsOp::flush);
    return real_->flush();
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

class FaultyLocked final : public LockedFile {
 public:
  FaultyLocked(FaultyFileSystem& fs, std::unique_ptr<LockedFile> real)
      : fs_(fs), real_(std::move(real)) {
    ++fs_.locks_held_;
  }
  ~FaultyLocked() override { --fs_.locks_held_; }
  Status read_all(FileBytes* out) override {
    if (fs_.should_fail(FsOp::read)) return FaultyFileSystem::injected(FsOp::read);
    return real_->read_all(out);
  }
  Status read_at(std::uint64_t offset, char* buffer, std::size_t size, std::size_t* got) override {
    if (fs_.should_fail(FsOp::read)) return FaultyFileSystem::injected(FsOp::read);
    return real_->read_at(offset, buffer, size, got);
  }
  Status truncate(std::uint64_t size) override { return real_->truncate(size); }

 private:
  FaultyFileSystem& fs_;
  std::unique_ptr<LockedFile> real_;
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

inline Status FaultyFileSystem::create_temporary(const std::string& path,
                                                 std::unique_ptr<WritableFile>* out) {
  if (should_fail(FsOp::create_temp)) return injected(FsOp::create_temp);
  std::unique_ptr<WritableFile> real;
  Status s = real_.create_temporary(path, &real);
  if (s.is_ok()) *out = std::make_unique<detail::FaultyWritable>(*this, std::move(real));
  return s;
}

inline Status FaultyFileSystem::lock(const std::string& path, std::unique_ptr<LockedFile>* out) {
  if (should_fail(FsOp::lock)) return injected(FsOp::lock);
  std::unique_ptr<LockedFile> real;
  Status s = real_.lock(path, &real);
  if (s.is_ok()) *out = std::make_unique<detail::FaultyLocked>(*this, std::move(real));
  return s;
}

}  // namespace bank::testing
