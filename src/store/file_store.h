// The file store: the accounts in the user file "用户信息.txt", the one reader
// and the one writer of that file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "store/account_store.h"
#include "store/user_file.h"

namespace bank {

// The user file's name in the working directory. The program passes it to the
// file system in the console's encoding (see platform/console_encoding.h).
inline constexpr std::string_view kUserFileName = "用户信息.txt";

class FileStore final : public AccountStore {
 public:
  // `on_lock_wait` is told when a change has waited a second for another copy
  // of the program to release the file. `limits` are the walks' memory.
  FileStore(FileSystem& fs, std::string path, std::function<void()> on_lock_wait = {},
            WalkLimits limits = {});

  // The user file's path, as given.
  const std::string& name() const override { return path_; }

  Status check_readable() override;
  Status hold(std::unique_ptr<ReadHold>* out) override;
  // A file that cannot be read to the record, or to its end, gives a failed
  // status: only a missing file, or one read far enough, has no record.
  Lookup find(std::string_view zhanghu) override;
  // Opens the file for appending, creating it when missing, and closes it again.
  Outcome check_appendable() override;

  // Under the file's exclusive lock it walks the file as it is now and shows
  // `edit` the first record of `zhanghu` (none when no whole record has it, or
  // when there is no file). What `edit` asks for is written as a new version
  // beside the file: fsync, rename over it, fsync of the directory. A damaged
  // file is never written, and neither is a record longer than the walks
  // read. A failure leaves the file as it was, unless the outcome says that it
  // may stand. `edit` is called again when the file came into being meanwhile.
  Outcome change(std::string_view zhanghu, const Change& edit) override;

 private:
  Outcome change_locked(LockedFile& locked, std::string_view zhanghu, const Change& edit);
  Outcome replace(LockedFile& locked, std::uint64_t old_size,
                  const std::function<Status(WritableFile&)>& fill);
  Outcome write_new_version(LockedFile& locked, const std::string& temp, bool check_unchanged,
                            const std::function<Status(WritableFile&)>& fill);
  // Where the walk stopped at damage, as a cause: "用户信息.txt: line 3: ...".
  Status damage_cause(RandomAccessFile& file, const Damage& damage);

  FileSystem& fs_;
  std::string path_;
  std::function<void()> on_lock_wait_;
  WalkLimits limits_;
};

}  // namespace bank
