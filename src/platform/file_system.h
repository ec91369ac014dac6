// SPDX-License-Identifier: MIT
// The narrow seam between the account store and the file system. Everything the
// store does to a file goes through here, so that tests can make any single step
// fail, or cut the power after it, and check that no account is lost.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace bank {

// Every step of the seam that can fail. The fault-injection tests walk this
// list and fail each step in turn; a new step goes into kAllFsOps too, and
// tests/fault_injection_test.cpp does not build until it is given its message
// there.
enum class FsOp {
  open_read,    // open an existing regular file for reading
  read,         // read a piece of a file
  close_read,   // close a file opened for reading
  identify,     // look at a file opened for reading: which file it is, its size and times
  open_append,  // open (creating it, mode 0600) a regular file for appending
  lock,         // open the user file and take its exclusive lock
  create_temp,  // create a new file at a name that nothing holds, mode 0600
  write,        // hand bytes to a file (part of them may arrive, on a full disk)
  sync,         // fsync a written file
  close,        // close a written file
  set_owner,    // give a new file the owner, group and mode of the one it replaces
  stat,         // look at the locked file again: as it was locked, and still at its name
  rename,       // atomically rename over the target
  sync_dir,     // fsync the directory that holds a renamed file
  remove,       // remove a name (a link, never what it points to)
};
inline constexpr std::array<FsOp, 15> kAllFsOps = {
    FsOp::open_read, FsOp::read,        FsOp::close_read, FsOp::identify, FsOp::open_append,
    FsOp::lock,      FsOp::create_temp, FsOp::write,      FsOp::sync,     FsOp::close,
    FsOp::set_owner, FsOp::stat,        FsOp::rename,     FsOp::sync_dir, FsOp::remove};
const char* fs_op_name(FsOp op);

// Who owns a file, and its permission bits (07777).
struct FileOwner {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0600;
  bool operator==(const FileOwner&) const = default;
};

// A file read at any offset: what the walks over the user file read.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  // Reads up to `size` bytes from `offset` on into `buffer`; *got is 0 at the end.
  virtual Status read(std::uint64_t offset, char* buffer, std::size_t size, std::size_t* got) = 0;
};

// Which file an open file is, and how it stood when it was looked at: what a
// reader keeps to know later, without reading the file again, that it has not
// changed. Two looks at one open file are equal when nothing wrote it between
// them, as far as its size and its times can tell.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // the modification time, in nanoseconds since 1970
  std::int64_t changed_ns = 0;   // the change time (any write, and any change of its inode)
  // Whether any later write of the file is sure to give it other times than
  // these: where the file system stamps a change made after a look in finer
  // steps than that look could see, or where these times are older than the
  // last tick of the clock that stamps them (for coarse times, a change in
  // the same tick would keep them: it is looked at again). Only a settled
  // identity proves, when it is seen again, that the file is unchanged.
  bool settled = false;

  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified_ns == other.modified_ns && changed_ns == other.changed_ns;
  }
};

class ReadableFile : public RandomAccessFile {
 public:
  // Closing twice, or destroying an unclosed file, closes it once and ignores errors.
  virtual Status close() = 0;
  // How the file stands now.
  virtual Status identify(FileIdentity* out) = 0;
};

// A file held under its exclusive advisory lock. The lock is released when the
// object is destroyed. The lock follows the open file, so another handle on the
// same file opened and closed by this process does not drop it.
class LockedFile : public RandomAccessFile {
 public:
  // The file the lock is on: the path given to FileSystem::lock, or, where that
  // is a symbolic link, the file it names. A new version goes beside it.
  virtual const std::string& path() const = 0;
  // The owner, group and mode of the file as it was locked. Nothing is written
  // through it: changes are new versions renamed over it.
  virtual FileOwner owner() const = 0;
  // Its size as it was locked.
  virtual std::uint64_t size() const = 0;
  // Fails unless the file is as it was when the lock was taken, or when
  // look_again() last looked (its size, modification and change times, to
  // the nanosecond), and its path still names it: a program that writes
  // without the lock may have changed it.
  virtual Status check_unchanged() = 0;
  // Takes the file as it stands now (its size, times, owner and mode) for
  // what check_unchanged() compares with. For the holder's own doings before
  // it reads the file: removing a name that was a hard link to the file
  // changes its link count and change time, which no one else's write did.
  virtual Status look_again() = 0;
};

// A file being written from its start: a new version of the user file, or the
// user file opened for appending (and closed again: nothing is written there).
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` at the end. On failure part of it may be there.
  virtual Status append(std::string_view data) = 0;
  // Gives the file `owner`'s owner, group and mode; where the process may not
  // give a file away (it is not root), the file stays its own with the group
  // and mode. Fails where the group cannot be given either.
  virtual Status set_owner(const FileOwner& owner) = 0;
  virtual Status sync() = 0;
  // Closing twice, or destroying an unclosed file, closes it once; the first
  // close reports its error.
  virtual Status close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Every open below refuses what is not a regular file (a directory, a FIFO,
  // a device), with an io_error, without reading, writing or waiting on it.

  // not_found when the file does not exist (or is a link to nothing).
  virtual Status open_for_reading(const std::string& path, std::unique_ptr<ReadableFile>* out) = 0;
  // Creates a missing file with mode 0600.
  virtual Status open_for_appending(const std::string& path,
                                    std::unique_ptr<WritableFile>* out) = 0;

  enum class Create { no, yes };
  // Opens the file at `path` and takes its exclusive lock, blocking until it is
  // free; calls `waiting` once if that takes more than a second, and gives up
  // after 15 s with an io_error ("<path>: locked by another program"), since
  // anyone who may read the file can hold its lock. A symbolic link at `path`
  // is followed as the kernel follows it, with its protections, and the file
  // it names is the one locked. A missing file gives not_found, or, with
  // Create::yes, is created with mode 0600. On return the path still names the
  // locked file: a lock on a file that a rename has replaced meanwhile is
  // dropped and taken anew.
  virtual Status lock(const std::string& path, Create create, const std::function<void()>& waiting,
                      std::unique_ptr<LockedFile>* out) = 0;
  // Creates a new file at `path`, mode 0600, never through a link. Gives
  // `exists` when anything has that name already.
  virtual Status create_temporary(const std::string& path, std::unique_ptr<WritableFile>* out) = 0;
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  virtual Status sync_dir(const std::string& dir) = 0;
  // Removes the name `path`; a link is removed, never what it points to.
  // Removing a missing name is no error.
  virtual Status remove(const std::string& path) = 0;

  // From now until keep_on_interrupt, a terminating signal (Ctrl-C, kill)
  // removes the name `path` before the process dies of it: a new version cut
  // short would stay behind as large as the file it was to replace. Only the
  // holder of the lock that guards the name may ask, and only until it
  // renames the file: after that the name may be another copy's. A file
  // system that no signal can leave a file in does nothing.
  virtual void remove_on_interrupt(const std::string& /*path*/) {}
  virtual void keep_on_interrupt() {}
};

enum class ConsoleEncoding;  // platform/console_encoding.h

// The real file system of this machine. Paths are given in UTF-8, and reach
// the kernel in `names`, the console's encoding: on a GBK console a file
// named 用户信息.txt is the one whose name is those characters in GBK.
FileSystem& real_file_system(ConsoleEncoding names);
// With names as they are given.
FileSystem& real_file_system();

}  // namespace bank
