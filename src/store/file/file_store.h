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

// The user file's name in the working directory (in UTF-8, as every name inside).
inline constexpr std::string_view kUserFileName = "用户信息.txt";

class FileStore final : public AccountStore {
 public:
  // How far a change's pass has come: `done` bytes of the file read, of `all`.
  using Progress = std::function<void(std::uint64_t done, std::uint64_t all)>;

  // `on_lock_wait` is told when a change has waited a second for the lock;
  // `on_progress`, now and then, how far a change's walk has come.
  FileStore(FileSystem& fs, std::string path, std::function<void()> on_lock_wait = {},
            Progress on_progress = {}, WalkLimits limits = {});

  // The user file's path, as given.
  const std::string& name() const override { return path_; }

  Status check_readable() override;
  Status hold(std::unique_ptr<ReadHold>* out) override;
  // Only a missing file, or one read to the record or its end, has no record.
  // Where the last lookup found this account's record and the file is provably
  // as it was (FileIdentity), that record alone is read again; that lookup's
  // file stays open, so that no other file can take its identity.
  Lookup find(std::string_view zhanghu) override;
  // Opens the file for appending, creating it when missing, and closes it again.
  Outcome check_appendable() override;

  // Puts what `fill` writes in place of the file, as a change commits it, under
  // the lock (creating a missing file, a dangling link's too): the export. A
  // failure of `fill` is a failed write; what fails leaves the file as it was,
  // and none where there was none.
  using Fill = std::function<Status(RewriteSink& out)>;
  Outcome replace(const Fill& fill);

 protected:
  // Under the lock, one walk of the file as it is now (rewrite()) writes the new
  // version as it goes. A damaged file, and a record longer than the walks read,
  // are never written; a failure leaves the file as it was unless it may stand.
  // `decide` is called again where the file came into being meanwhile.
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
