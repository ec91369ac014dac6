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

// Takes the exclusive lock of the file at `path` (FileSystem::lock) for a
// change that writes a new version. Only the holder of the lock writes the
// new version, so one found now was left by a copy of the program that was
// killed while it wrote: it is removed (should it stay, the new version's
// create finds it). The file is then looked at again, since that removal, of
// a hard link to the file, changes the file's link count and change time,
// which the check before the rename must not take for another program's
// write. A failure of that look fails as the lock does.
Status lock_for_new_version(FileSystem& fs, const std::string& path, FileSystem::Create create,
                            const std::function<void()>& waiting, std::unique_ptr<LockedFile>* out);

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

  // The user file is replaced as a whole or not at all. This gives the new
  // version the owner, group and mode of the old file, syncs and closes it,
  // checks that no program that ignores the lock has written the old file
  // since it was locked (the new version would undo that), renames it over
  // the old file and syncs the directory. A failure before the rename leaves
  // the old file untouched and nothing of the new version; a failed fsync of
  // the directory puts the old bytes back the same way, read through the
  // lock's handle, which still reads the old version after the rename, so
  // that a change reported as failed has not happened. Where that fails too,
  // before its rename the new version stands in the file, and after it the
  // disk may still hold the new one. The outcome: written; open_failed where
  // the new version could not be made; write_failed where a later step
  // failed; may_stand where putting the old bytes back failed.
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
