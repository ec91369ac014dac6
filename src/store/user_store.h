// The account store: reading the user file, and the one way it is ever changed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "store/user_file.h"

namespace bank {

// The user file's name in the working directory. The program passes it to the
// file system in the console's encoding (see platform/console_encoding.h).
inline constexpr std::string_view kUserFileName = "用户信息.txt";

// What a caller's change asks the transaction to write.
struct Edit {
  enum class Kind { nothing, rewrite, append };
  Kind kind = Kind::nothing;
  std::string appended;  // for append: the bytes to add at the end

  static Edit nothing() { return {}; }
  static Edit rewrite() { return {Kind::rewrite, {}}; }
  static Edit append(std::string bytes) { return {Kind::append, std::move(bytes)}; }
};

enum class ChangeResult {
  written,      // the edit is in the file, synced
  unchanged,    // the change asked for nothing to be written
  damaged,      // the file is damaged; nothing was written
  open_failed,  // the file or its new version could not be opened; nothing was written
  write_failed  // a later step failed; the file is as it was before
};

class UserStore {
 public:
  UserStore(FileSystem& fs, std::string path);

  // The file as a screen read it, for a screen that only looks accounts up:
  // find walks the bytes, which costs less than building the whole table.
  struct Snapshot {
    FileBytes bytes;
    bool opened = false;  // false: missing or unreadable, and there are no bytes

    // As find in the table of these bytes; the fields refer into `bytes`.
    std::optional<yonghu> find(std::string_view zhanghu) const {
      return find_record(std::string_view(bytes.data(), bytes.size()), zhanghu);
    }
  };
  // Reads the whole file afresh. Takes no lock: every change replaces the file
  // by a rename or adds one record in a single write, so a reader sees a whole
  // file.
  Snapshot read();

  // What a screen that changes one account reads before it asks for its
  // input: the file, and the account looked up in it.
  struct Prepared {
    std::string zhanghu;
    Snapshot snapshot;
    Lookup lookup;  // refers into snapshot.bytes

    // Moved, it still refers into its own bytes; a copy would not.
    Prepared() = default;
    Prepared(Prepared&&) = default;
    Prepared& operator=(Prepared&&) = default;
  };
  // As read, and looks `zhanghu` up.
  Prepared prepare(std::string_view zhanghu);

  struct Loaded {
    yonghubiao table;
    bool opened = false;  // false: missing or unreadable, and the table is empty
  };
  // As read, and builds the table.
  Loaded load();

  // Opens the file for reading only, as the check that it exists which several
  // screens make before their requests.
  Status open_check(std::unique_ptr<ReadableFile>* out);

  // Opens the file for appending (creating it when missing) and closes it
  // again: registration's early check that it will be able to write. Gives
  // unchanged when both succeed (nothing is written), open_failed or
  // write_failed (the close) otherwise.
  ChangeResult check_appendable();

  // The transaction by which every change is made, and the only writer of the
  // file. Every change is a change of one account. Under the file's exclusive
  // lock it reads the file afresh and hands `change` the first record of
  // `zhanghu` as it is now (none when no whole record has it). It writes what
  // `change` asks for: a rewrite (temporary file, fsync, rename, fsync of the
  // directory) with that record as `change` left it, or left out when reset;
  // or an append (one write, fsync). A damaged file is never written. On any
  // failure the file is left exactly as it was. Text that `change` puts in a
  // field must outlive the call.
  ChangeResult save(std::string_view zhanghu,
                    const std::function<Edit(std::optional<yonghu>& record)>& change);
  // The same for the account that `prepared` looked up: when the file is still
  // byte for byte what the screen read, that lookup stands and is not made
  // again, which costs a comparison instead of a walk of the whole file.
  ChangeResult save(const Prepared& prepared,
                    const std::function<Edit(std::optional<yonghu>& record)>& change);

  const std::string& path() const { return path_; }
  const std::string& temp_path() const { return temp_path_; }

 private:
  Status begin_change(std::unique_ptr<LockedFile>* locked);
  static Status holds(LockedFile& file, std::string_view bytes, bool* same);
  ChangeResult change_account(std::string_view zhanghu, const Prepared* prepared,
                              const std::function<Edit(std::optional<yonghu>& record)>& change);
  ChangeResult finish_change(LockedFile& locked, std::string_view old_bytes, bool damaged,
                             const Edit& edit,
                             const std::function<bool(const RewriteSink&)>& rewrite);
  ChangeResult replace(std::string_view old_bytes,
                       const std::function<bool(const RewriteSink&)>& rewrite);
  ChangeResult write_new_version(const std::function<Status(WritableFile&)>& fill);
  ChangeResult append(LockedFile& locked, std::uint64_t old_size, std::string_view bytes);

  FileSystem& fs_;
  std::string path_;
  std::string temp_path_;
  std::string dir_;
};

}  // namespace bank
