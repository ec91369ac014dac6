// The account store: the one reader and the one writer of the user file.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "store/yonghu.h"

namespace bank {

// The user file's name in the working directory. The program passes it to the
// file system in the console's encoding (see platform/console_encoding.h).
inline constexpr std::string_view kUserFileName = "用户信息.txt";

// Why a change wrote nothing.
enum class Refusal {
  no_account,      // the account has no record
  account_taken,   // a new account's number has a record already
  wrong_password,  // the password given is not the account's
  too_little,      // the balance is below the amount to take
  too_much,        // the amount would take the balance past its limit
  no_memory,       // a password could not be hashed for want of memory
};

// What a change asks the transaction to do with the record it was handed.
class Edit {
 public:
  enum class Kind { none, refuse, rewrite, append };
  // Nothing needs writing.
  static Edit none() { return Edit(Kind::none); }
  static Edit refuse(Refusal why) {
    Edit edit(Kind::refuse);
    edit.refusal_ = why;
    return edit;
  }
  // The file anew, with the record as the change left it, or without it where
  // the change reset it.
  static Edit rewrite() { return Edit(Kind::rewrite); }
  // A new account at the end of the file.
  static Edit append(yonghu record) {
    Edit edit(Kind::append);
    edit.appended_ = std::move(record);
    return edit;
  }

  Kind kind() const { return kind_; }
  Refusal refusal() const { return refusal_; }
  const yonghu& appended() const { return appended_; }

 private:
  explicit Edit(Kind kind) : kind_(kind) {}
  Kind kind_;
  Refusal refusal_ = Refusal::no_account;
  yonghu appended_;
};

// What a change did.
struct Outcome {
  enum class Kind {
    written,      // the edit is in the file, synced
    unchanged,    // the change asked for nothing to be written
    refused,      // the change refused, for `refusal`
    damaged,      // the file is damaged; nothing was written
    open_failed,  // the file or its new version could not be opened; nothing was written
    write_failed  // a later step failed; see UserStore::change for what the file holds
  };
  Kind kind = Kind::unchanged;
  Refusal refusal = Refusal::no_account;
  Status cause;  // for open_failed and write_failed: what the file system said
  // For write_failed: putting the old bytes back failed too, so the change
  // may have been made after all, in the file as it is now or on the disk as
  // a power cut would leave it.
  bool may_stand = false;
};

class UserStore {
 public:
  // `on_lock_wait` is told when a change has waited a second for another copy
  // of the program to release the file.
  UserStore(FileSystem& fs, std::string path, std::function<void()> on_lock_wait = {});

  // The user file's path, as given.
  const std::string& path() const { return path_; }

  // The first record of `zhanghu` in the file as it is now; none when it has
  // none, or is missing or unreadable. Takes no lock: every change replaces the
  // file by a rename, so a reader sees a whole file, the old or the new.
  std::optional<yonghu> find(std::string_view zhanghu);

  // Opens the file for reading only: the check that it exists which several
  // screens make before their requests.
  Status open(std::unique_ptr<ReadableFile>* out);

  // Opens the file for appending, creating it when missing, and closes it
  // again: registration's check, before its first request, that it will be
  // able to write. Gives unchanged, open_failed or write_failed (the close).
  Outcome check_appendable();

  // The transaction by which every change is made, and the only writer of the
  // file. Under the file's exclusive lock it walks the file as it is now and
  // hands `change` the first record of `zhanghu` (none when no whole record has
  // it, or when there is no file). It writes what `change` asks for, the file
  // rewritten or a record appended, as a new version beside the file: fsync,
  // rename over it, fsync of the directory. Only an append may create a
  // missing file. A damaged file is never written. A failure leaves the file
  // as it was, unless the outcome says that it may stand. `change` is called
  // again when the file came into being meanwhile.
  using Change = std::function<Edit(std::optional<yonghu>& record)>;
  Outcome change(std::string_view zhanghu, const Change& change);

 private:
  Outcome change_locked(LockedFile& locked, std::string_view zhanghu, const Change& change);
  Outcome replace(LockedFile& locked, std::uint64_t old_size,
                  const std::function<Status(WritableFile&)>& fill);
  Outcome write_new_version(LockedFile& locked, const std::string& temp,
                            const std::function<Status(WritableFile&)>& fill);

  FileSystem& fs_;
  std::string path_;
  std::function<void()> on_lock_wait_;
};

}  // namespace bank
