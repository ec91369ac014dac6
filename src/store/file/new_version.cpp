// SPDX-License-Identifier: MIT
#include "store/file/new_version.h"

#include "platform/path.h"

namespace bank {

std::string new_version_name(const std::string& path) { return path + ".tmp"; }

Status lock_for_new_version(FileSystem& fs, const std::string& path, FileSystem::Create create,
                            const std::function<void()>& waiting,
                            std::unique_ptr<LockedFile>* out) {
  std::unique_ptr<LockedFile> locked;
  Status s = fs.lock(path, create, waiting, &locked);
  if (!s.is_ok()) return s;
  fs.remove(new_version_name(locked->path()));
  s = locked->look_again();
  if (!s.is_ok()) return s;
  *out = std::move(locked);
  return s;
}

NewVersion::NewVersion(FileSystem& fs, LockedFile& old)
    : fs_(fs), old_(old), path_(new_version_name(old.path())) {}

NewVersion::~NewVersion() { discard(); }

Status NewVersion::create() {
  // Until it is renamed or removed, a Ctrl-C or a kill removes it too.
  fs_.remove_on_interrupt(path_);
  Status s = fs_.create_temporary(path_, &file_);
  if (s.code() == Status::Code::exists) {
    // Taken since the leftover went: made only as a new file, the new version
    // never follows a link planted there; the name is removed and tried again.
    fs_.remove(path_);
    s = fs_.create_temporary(path_, &file_);
  }
  if (!s.is_ok()) {
    fs_.keep_on_interrupt();
    file_.reset();
    create_failed_ = true;
    failed_ = s;
  }
  return s;
}

Status NewVersion::append(std::string_view bytes) {
  if (!failed_.is_ok()) return failed_;
  if (!file_ && !create().is_ok()) return failed_;
  failed_ = file_->append(bytes);
  return failed_;
}

Status NewVersion::copy_unchanged(std::uint64_t offset, std::uint64_t length) {
  buffer_.resize(WalkLimits().window);
  while (length > 0) {
    std::size_t got = 0;
    std::size_t want = length < buffer_.size() ? static_cast<std::size_t>(length) : buffer_.size();
    if (!failed_.is_ok()) return failed_;
    Status s = old_.read(offset, buffer_.data(), want, &got);
    if (s.is_ok() && got == 0) s = Status::io_error(old_.path() + ": ended while it was locked");
    if (!s.is_ok()) {
      failed_ = s;
      return s;
    }
    if (!(s = append(std::string_view(buffer_.data(), got))).is_ok()) return s;
    offset += got;
    length -= got;
  }
  return Status::ok();
}

Status NewVersion::rename_over_old(bool check_unchanged) {
  Status s = failed_;
  // A new version with no bytes at all is made here.
  if (s.is_ok() && !file_) s = create();
  if (s.is_ok()) s = file_->set_owner(old_.owner());
  if (s.is_ok()) s = file_->sync();
  if (file_) {
    Status closed = file_->close();
    if (s.is_ok()) s = closed;
  }
  if (s.is_ok() && check_unchanged) s = old_.check_unchanged();
  if (s.is_ok()) fs_.keep_on_interrupt();
  if (s.is_ok()) s = fs_.rename(path_, old_.path());
  if (!s.is_ok()) {
    failed_ = s;
    discard();
    return s;
  }
  done_ = true;
  return s;
}

Outcome NewVersion::commit() {
  Status s = rename_over_old(/*check_unchanged=*/true);
  if (!s.is_ok()) {
    return Outcome::of(create_failed_ ? Outcome::Kind::open_failed : Outcome::Kind::write_failed,
                       s);
  }
  const std::string dir = dirname(old_.path());
  s = fs_.sync_dir(dir);
  if (s.is_ok()) return Outcome::of(Outcome::Kind::written);
  // The locked file is no longer at its name now, so it is not checked again.
  NewVersion restored(fs_, old_);
  Status back = restored.copy_unchanged(0, old_.size());
  if (back.is_ok()) back = restored.rename_over_old(/*check_unchanged=*/false);
  const bool may_stand = !back.is_ok() || !fs_.sync_dir(dir).is_ok();
  return Outcome::of(may_stand ? Outcome::Kind::may_stand : Outcome::Kind::write_failed, s);
}

void NewVersion::discard() {
  if (done_) return;
  done_ = true;
  if (!file_) return;
  file_->close();
  fs_.remove(path_);
  fs_.keep_on_interrupt();
}

}  // namespace bank
