// SPDX-License-Identifier: MIT
// The narrow seam between the store and the file system, so that tests can fail
// any single step, or cut the power after it, and check that no account is lost.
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

// Every step of the seam that can fail. The fault-injection tests fail each of
// kAllFsOps in turn, and do not build until a new step has its message there.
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

// Which file an open file is, and how it stood when looked at. Two equal looks
// at one open file show, as far as size and times can, that nothing wrote it
// between (docs/RELIABILITY.md, "A lookup that reads one record").
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // the modification time, in nanoseconds since 1970
  std::int64_t changed_ns = 0;   // the change time (any write, and any change of its inode)
  // Whether any later write must give other times (finer stamps than a look
  // sees, or times older than a tick of their clock). Only a settled identity,
  // seen again, proves the file unchanged.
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

// A file held under its exclusive advisory lock, released when the object goes.
// The lock follows the open file: closing another handle on it does not drop it.
class LockedFile : public RandomAccessFile {
 public:
  // The path given to FileSystem::lock, or the file its symbolic link names.
  virtual const std::string& path() const = 0;
  // Its owner, group and mode as locked. Nothing is written through it.
  virtual FileOwner owner() const = 0;
  // Its size as it was locked.
  virtual std::uint64_t size() const = 0;
  // Fails unless the file is as it was locked, or as look_again() last saw it
  // (size, modification and change times, to the nanosecond), and its path
  // still names it: a program that ignores the lock may have written it.
  virtual Status check_unchanged() = 0;
  // Takes the file as it stands now for check_unchanged(): for the holder's own
  // doings before it reads (removing a hard link to it changes its link count).
  virtual Status look_again() = 0;
};

// A file written from its start: a new version, or the user file opened for
// appending (and closed again unwritten).
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` at the end. On failure part of it may be there.
  virtual Status append(std::string_view data) = 0;
  // Gives the file `owner`'s owner, group and mode; a process that may not give
  // a file away keeps it, with the group and mode. Fails if the group cannot be.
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
  // Opens the file at `path` (a symbolic link followed by the kernel, with its
  // protections) and waits for its exclusive lock: `waiting` is called once
  // after a second, and after 15 s it gives up with an io_error ("<path>: locked
  // by another program"). A missing file gives not_found, or with Create::yes
  // is made, mode 0600. On return the path still names the locked file.
  virtual Status lock(const std::string& path, Create create, const std::function<void()>& waiting,
                      std::unique_ptr<LockedFile>* out) = 0;
  // A new file at `path`, mode 0600, never through a link; `exists` if taken.
  virtual Status create_temporary(const std::string& path, std::unique_ptr<WritableFile>* out) = 0;
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  virtual Status sync_dir(const std::string& dir) = 0;
  // Removes the name `path` (a link, never what it names); a missing one is no error.
  virtual Status remove(const std::string& path) = 0;

  // Until keep_on_interrupt, a terminating signal removes the name `path` before
  // the process dies, so that no new version cut short stays behind. REQUIRES:
  // the caller holds the lock guarding the name and has not yet renamed it.
  virtual void remove_on_interrupt(const std::string& /*path*/) {}
  virtual void keep_on_interrupt() {}
};

enum class ConsoleEncoding;  // platform/console_encoding.h

// The real file system. Paths are given in UTF-8 and reach the kernel in
// `names`, the console's encoding: on GBK, 用户信息.txt is named in GBK.
FileSystem& real_file_system(ConsoleEncoding names);
// With names as they are given.
FileSystem& real_file_system();

}  // namespace bank
