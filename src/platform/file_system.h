// The narrow seam between the account store and the file system. Everything the
// store does to a file goes through here, so that tests can make any single step
// fail and check that no account is lost.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/large_memory.h"
#include "platform/status.h"

namespace bank {

// Every step of the seam that can fail. Fault-injection tests walk this list, so
// a new step added here is covered without touching them.
enum class FsOp {
  open_read,    // open an existing file for reading
  read,         // read a whole file
  close_read,   // close a file opened for reading
  open_append,  // open (creating it, mode 0600) a file for appending
  lock,         // open a file and take its exclusive lock
  create_temp,  // create (or replace) a temporary file, mode 0600
  write,        // hand bytes to a written file (may be short)
  flush,        // push buffered bytes to the kernel
  sync,         // fsync a written file
  close,        // close a written file
  rename,       // atomically rename over the target
  sync_dir,     // fsync the directory that holds a renamed file
};
inline constexpr std::array<FsOp, 12> kAllFsOps = {
    FsOp::open_read, FsOp::read,        FsOp::close_read, FsOp::open_append,
    FsOp::lock,      FsOp::create_temp, FsOp::write,      FsOp::flush,
    FsOp::sync,      FsOp::close,       FsOp::rename,     FsOp::sync_dir};
const char* fs_op_name(FsOp op);

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Replaces *out with the whole content of the file, from its start.
  virtual Status read_all(FileBytes* out) = 0;
  // Closing twice, or destroying an unclosed file, closes it once and ignores errors.
  virtual Status close() = 0;
};

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status append(std::string_view data) = 0;
  virtual Status flush() = 0;
  virtual Status sync() = 0;
  virtual Status close() = 0;
};

// A file held under its exclusive advisory lock. The lock is released when the
// object is destroyed. The lock follows the open file, so another handle on the
// same file opened and closed by this process does not drop it.
class LockedFile {
 public:
  virtual ~LockedFile() = default;
  virtual Status read_all(FileBytes* out) = 0;
  // Reads up to `size` bytes from `offset` on into `buffer`; *got is 0 at the end.
  virtual Status read_at(std::uint64_t offset, char* buffer, std::size_t size,
                         std::size_t* got) = 0;
  // Cuts the file back to `size` bytes and syncs it: the undo of a failed append.
  virtual Status truncate(std::uint64_t size) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // not_found when the file does not exist.
  virtual Status open_for_reading(const std::string& path, std::unique_ptr<ReadableFile>* out) = 0;
  // Creates a missing file with mode 0600.
  virtual Status open_for_appending(const std::string& path,
                                    std::unique_ptr<WritableFile>* out) = 0;
  // Creates the file with mode 0600, emptying any file left at that path.
  virtual Status create_temporary(const std::string& path, std::unique_ptr<WritableFile>* out) = 0;
  // Opens (creating it, mode 0600, when missing) and locks the file. Blocks until
  // the lock is free. On return the path still names the locked file: a lock on a
  // file that a rename has replaced meanwhile is dropped and taken anew.
  virtual Status lock(const std::string& path, std::unique_ptr<LockedFile>* out) = 0;
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  virtual Status sync_dir(const std::string& dir) = 0;
  // Removing a missing file is no error.
  virtual Status remove(const std::string& path) = 0;
};

// The real file system of this machine. Paths are used as given.
FileSystem& real_file_system();

}  // namespace bank
