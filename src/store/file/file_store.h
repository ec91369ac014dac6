// SPDX-License-Identifier: MIT
// The file store: the accounts in the user file "用户信息.txt", the one reader
// and the one writer of that file.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "store/account_store.h"
#include "store/file/new_version.h"
#include "store/file/user_file.h"

namespace bank {

// The user file's name in the working directory. The program passes it to the
// file system in the console's encoding (see platform/console_encoding.h).
inline constexpr std::string_view kUserFileName = "用户信息.txt";

class FileStore final : public AccountStore {
 public:
  // How far a change's pass has come: `done` bytes of the file read, of `all`.
  using Progress = std::function<void(std::uint64_t done, std::uint64_t all)>;

  // `on_lock_wait` is told when a change has waited a second for another copy
  // of the program to release the file; `on_progress`, now and then while a
  // change walks the file, how far it has come (it costs nothing unset).
  // `limits` are the walks' memory.
  FileStore(FileSystem& fs, std::string path, std::function<void()> on_lock_wait = {},
            Progress on_progress = {}, WalkLimits limits = {});

  // The user file's path, as given.
  const std::string& name() const override { return path_; }

  Status check_readable() override;
  Status hold(std::unique_ptr<ReadHold>* out) override;
  // A file that cannot be read to the record, or to its end, gives a failed
  // status: only a missing file, or one read far enough, has no record.
  // Where the last lookup found the record of the same account, and the file
  // is provably as it was then (the same file, its size and its times to the
  // nanosecond unchanged: FileIdentity), that one record is read again rather
  // than the file walked; the file of that lookup stays open meanwhile, so
  // that no other file can take its place under the same identity.
  Lookup find(std::string_view zhanghu) override;
  // Opens the file for appending, creating it when missing, and closes it again.
  Outcome check_appendable() override;

  // Writes the new version that `fill` writes, whole, in place of the file:
  // the administrator's export, which puts the accounts of another store in
  // the file. It is written as a change writes it, under the file's lock
  // (created where the file is missing: a dangling link's file too), fsync,
  // rename over it, fsync of the directory, with the same undo and outcomes;
  // a failure of `fill` is a failed write. What fails leaves the file as it
  // was, and none where there was none.
  using Fill = std::function<Status(RewriteSink& out)>;
  Outcome replace(const Fill& fill);

 protected:
  // Under the file's exclusive lock it walks the file once, as it is now
  // (store/file/user_file.h, rewrite()), showing `decide` the first record of
  // `zhanghu` when it reaches it (none when no whole record has it, or when
  // there is no file), and writes what it decides as it goes into a new
  // version beside the file: fsync, rename over it, fsync of the directory. A
  // damaged file is never written, and neither is a record longer than the
  // walks read; a change that writes nothing leaves no new version. A failure
  // leaves the file as it was, unless the outcome says that it may stand.
  // `decide` is called again when the file came into being meanwhile.
  Outcome transact(std::string_view zhanghu, const Decide& decide) override;

 private:
  // What the last lookup found, kept for the next lookup of the same account.
  struct Finding {
    std::string zhanghu;
    std::unique_ptr<ReadableFile> file;  // kept open
    FileIdentity identity;
    RecordPlace place;
  };

  Outcome change_locked(LockedFile& locked, std::string_view zhanghu, const Decide& decide);
  // Where the walk stopped at damage, as a cause: "用户信息.txt: line 3: ...".
  Status damage_cause(RandomAccessFile& file, const Damage& damage);

  FileSystem& fs_;
  std::string path_;
  std::function<void()> on_lock_wait_;
  Progress on_progress_;
  WalkLimits limits_;
  std::optional<Finding> finding_;
};

}  // namespace bank
