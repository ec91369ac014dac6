// SPDX-License-Identifier: MIT
// The new version of the locked user file: a file written beside it, then
// renamed over it or removed. Every writer of the user file, the dialogue's
// changes and the administrator's export alike, goes through it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "store/account_store.h"
#include "store/file/user_file.h"

namespace bank {

// The name the new version of the file at `path` is written under: beside it.
std::string new_version_name(const std::string& path);

// Takes the lock of the file at `path` (FileSystem::lock) for a change. A new
// version there now was left by a killed copy, as only the lock's holder writes
// one: it is removed, and the file looked at again (LockedFile::look_again), a
// failure of which fails as the lock does.
Status lock_for_new_version(FileSystem& fs, const std::string& path, FileSystem::Create create,
                            const std::function<void()>& waiting, std::unique_ptr<LockedFile>* out);

// Made as a new file at its first byte, so that a change that writes nothing
// makes none; after a failure every write gives that failure again. The old
// file's bytes are copied through one buffer of a window's size. What is
// neither committed nor discarded is discarded when it goes.
class NewVersion final : public RewriteSink {
 public:
  // At new_version_name(old.path()).
  NewVersion(FileSystem& fs, LockedFile& old);
  ~NewVersion() override;
  NewVersion(const NewVersion&) = delete;
  NewVersion& operator=(const NewVersion&) = delete;

  Status write(std::string_view formatted) override { return append(formatted); }
  Status write_unchanged(std::uint64_t, std::string_view bytes) override { return append(bytes); }
  Status copy_unchanged(std::uint64_t offset, std::uint64_t length) override;

  // Whether the file was made.
  bool created() const { return file_ != nullptr; }

  // Replaces the user file whole or not at all: owner and mode, fsync, close,
  // the check that nobody wrote the old file without the lock, rename, fsync of
  // the directory; a failed directory fsync puts the old bytes back the same way
  // (docs/INTERNALS.md, "The new version"). written; open_failed where it could
  // not be made; write_failed after a later step; may_stand where the undo failed.
  Outcome commit();
  // Removes it.
  void discard();

 private:
  Status append(std::string_view bytes);
  Status create();
  // The steps up to the rename; on failure nothing of it is left.
  Status rename_over_old(bool check_unchanged);

  FileSystem& fs_;
  LockedFile& old_;
  const std::string path_;
  std::unique_ptr<WritableFile> file_;
  Status failed_;
  bool create_failed_ = false;
  bool done_ = false;
  std::vector<char> buffer_;
};

}  // namespace bank
