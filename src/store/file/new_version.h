// SPDX-License-Identifier: MIT
// The new version of the locked user file: a file written beside it, then
// renamed over it or removed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "store/file/user_file.h"

namespace bank {

// Made as a new file at its first byte, so that a change that ends up
// writing nothing makes none; every write after a failure gives that failure
// again and writes nothing. Bytes of the old file that the pass no longer
// holds are read through one buffer the size of the walks' window, so that
// memory stays the same whatever the size of the file (on ext4, which shares
// no extents between files, the kernel's copy_file_range would copy the bytes
// too, and was measured slower). What is neither committed nor discarded is
// discarded when it goes.
class NewVersion final : public RewriteSink {
 public:
  NewVersion(FileSystem& fs, LockedFile& old, std::string path);
  ~NewVersion() override;
  NewVersion(const NewVersion&) = delete;
  NewVersion& operator=(const NewVersion&) = delete;

  Status write(std::string_view formatted) override { return append(formatted); }
  Status write_unchanged(std::uint64_t, std::string_view bytes) override { return append(bytes); }
  Status copy_unchanged(std::uint64_t offset, std::uint64_t length) override;

  // Whether the file was made, and whether making it failed: an open failure,
  // where any other is a failed write.
  bool created() const { return file_ != nullptr; }
  bool create_failed() const { return create_failed_; }

  // Gives it the owner, group and mode of the old file, syncs and closes it,
  // checks with `check_unchanged` that no program that ignores the lock has
  // written the old file since it was locked (the new version would undo
  // that), and renames it over the old file. On failure nothing of it is left.
  Status commit(bool check_unchanged);
  // Removes it.
  void discard();

 private:
  Status append(std::string_view bytes);
  Status create();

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
