// SPDX-License-Identifier: MIT
// A file system in memory that can lose power. It keeps apart what has reached
// the disk and what is only in the page cache, and gives every state the files
// may be found in after a power cut, so that a test can run a path of the
// program once, cut the power after each of its calls in turn, boot a fresh
// file system on each state that cut can leave, and run the program again.
//
// The model follows ext4 mounted with data=ordered, as Pillai et al., "All File
// Systems Are Not Created Equal" (OSDI 2014), and Bornholt et al., "Specifying
// and Checking File System Crash-Consistency Models" (ASPLOS 2016), describe
// it, and counts only on what a program may count on there:
//
// - A file's bytes, size and owner as of its last fsync are on the disk. Its
//   writes since (append, set_owner) land in the order they were made: after
//   the cut the file holds its synced bytes with a prefix of those writes
//   applied, the last of which may be an append cut at a 512-byte boundary of
//   the file (a sector; ext4 writes 4 KiB blocks, and a disk may tear one). An
//   owner change lands whole or not at all.
// - A directory's entries (names created, renamed over, removed) as of its
//   last fsync are on the disk. Its operations since land in order, each
//   whole: a prefix of them is done.
// - Nothing else is ordered. Different files land independently of each other,
//   and data lands independently of the names: a create or a rename may reach
//   the disk before the data of the file it names, so a file renamed without
//   an fsync may show up under its new name empty or partial.
//
// Where it simplifies:
// - It allows more than ext4 does, never less, in two ways. On ext4 every
//   fsync commits the one journal that holds all metadata, so a file's fsync
//   also makes earlier creates and renames durable, and directory operations
//   land in one order across all directories; here only sync_dir makes a
//   directory's entries durable, and each directory lands on its own. And
//   ext4's auto_da_alloc, which writes a file's data out before a rename over
//   another file commits, is not counted on (it is a heuristic, and mounts
//   may turn it off).
// - It allows less than ext4 may in one way: appends to one file never land
//   out of order. With delayed allocation ext4 may write back a later block of
//   a file before an earlier one and commit a size that covers both, leaving
//   zeros where the earlier write was; the model never makes such holes, nor
//   the stale or zero-filled tails of data=writeback.
// - An owner change is one of its file's writes, in their order, though ext4
//   journals it with the metadata.
// - One flat namespace of regular files named by paths. A path's directory is
//   everything before its last '/' ("/" for "/name", "." with no '/'); every
//   directory exists, is never listed or removed, and sync_dir names one by
//   exactly that string. No links; a rename between directories is a test
//   error. One process: lock() never waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "support/printers.h"

namespace bank::testing {

// One file as found on the disk.
struct DiskFile {
  std::string bytes;
  FileOwner owner = {};
  bool operator==(const DiskFile&) const = default;
};
// An order, so that states can be kept in sets.
bool operator<(const DiskFile& a, const DiskFile& b);

// What the disk holds: every name (a path as the program gave it) with its file.
using DiskState = std::map<std::string, DiskFile>;

// One call of the seam. `path` is the path a file was opened by, for the calls
// on an open file too; the directory for sync_dir; the source of a rename.
struct FsCall {
  FsOp op;
  std::string path;
  std::string to;  // the target of a rename, else empty
  Status::Code result;
};

// Whether a call of this kind can change what a power cut leaves. The others
// (reads, closes) leave the crash states as they were, so a test may skip the
// cuts after them.
bool can_change_disk(FsOp op);

// The files of a PowerCutFileSystem at one moment: what is durable and what
// is still pending.
class Volume {
 public:
  // What the page cache shows: what a killed process, not a lost machine, leaves.
  DiskState current() const;
  // What is surely on the disk: none of the pending steps landed.
  DiskState durable() const;
  // How many ways the pending steps can land (saturating at the largest
  // integer); ways that give equal states count apart.
  std::uint64_t ways() const;
  // The distinct states the disk may be found in after a power cut now, in
  // the order of DiskState's operator<. All of them when ways() <= limit;
  // else up to `limit` of them, drawn with `seed`, always with durable() and
  // current() among them. The same seed draws the same sample.
  std::vector<DiskState> crash_states(std::size_t limit = 256, std::uint64_t seed = 1) const;

 private:
  friend class PowerCutFileSystem;
  using InodeId = std::uint64_t;

  // A write of a file since its last fsync.
  struct Step {
    enum class Kind { append, owner } kind;
    std::string bytes;  // an append's
    FileOwner owner;    // an owner change's
  };
  struct Inode {
    std::string synced_bytes;
    FileOwner synced_owner;
    std::vector<Step> steps;
    std::string bytes;  // as the page cache has it
    FileOwner owner;
    std::uint64_t changes = 0;  // its writes, for its times
  };
  // A change of a directory's entries since its last fsync.
  struct Entry {
    enum class Kind { create, rename, remove } kind;
    std::string name;
    std::string to;  // a rename's
    InodeId inode = 0;
  };
  struct Directory {
    std::map<std::string, InodeId> synced;
    std::vector<Entry> entries;
  };
  // How one file may have landed: its synced state with its first `steps`
  // writes applied and then, when `cut` is set, the next one (an append) cut
  // where the file reaches that size.
  struct Landing {
    std::size_t steps = 0;
    std::optional<std::uint64_t> cut;
  };
  // The ways things can land: for each directory, how many of its changes
  // did; for each file that some choice names, which of its landings.
  struct Choices {
    std::vector<const Directory*> directories;
    std::map<InodeId, std::size_t> index;  // of a file's landings in `files`
    std::vector<std::vector<Landing>> files;
    std::vector<std::uint64_t> radix;  // the directories', then the files'
  };
  Choices choices() const;
  DiskFile landed(InodeId inode, const Landing& landing) const;
  DiskState state_of(const Choices& choices, const std::vector<std::uint64_t>& choice) const;
  // Sets the landing of every file that the choice leaves nameless to its
  // first, since how it landed shows nowhere; false when one was not.
  bool canonical(const Choices& choices, std::vector<std::uint64_t>* choice) const;

  InodeId create(const std::string& path, const FileOwner& owner);
  std::optional<InodeId> find(const std::string& path) const;
  const std::string& bytes(InodeId inode) const;
  const FileOwner& owner(InodeId inode) const;
  std::uint64_t changes(InodeId inode) const;
  void append(InodeId inode, std::string_view bytes);
  void set_owner(InodeId inode, const FileOwner& owner);
  void sync(InodeId inode);
  void rename(const std::string& from, const std::string& to);
  void remove(const std::string& path);
  void sync_dir(const std::string& dir);

  std::map<InodeId, Inode> inodes_;
  std::map<std::string, InodeId> names_;  // as the page cache has them
  std::map<std::string, Directory> directories_;
  InodeId next_inode_ = 1;
  std::uint64_t version_ = 0;  // counts the changes, to tell which calls made one
};

// The file system. It logs every call and keeps the volume as it was after
// each one, so one run of a path gives the crash states after each of its
// calls: a cut after call k leaves what the first k calls left, whatever the
// program would have done next. That keeps a test to one run per path, with
// no failures fed back into the program it would have to get through first.
//
// Each call that changes the volume keeps a copy of it: meant for files of
// a few kilobytes. REQUIRES: no file it opened outlives it.
class PowerCutFileSystem final : public FileSystem {
 public:
  // An empty disk.
  PowerCutFileSystem();
  // A machine booted on `disk`: every file on it is durable, nothing is pending.
  explicit PowerCutFileSystem(const DiskState& disk);
  ~PowerCutFileSystem() override;
  PowerCutFileSystem(const PowerCutFileSystem&) = delete;
  PowerCutFileSystem& operator=(const PowerCutFileSystem&) = delete;

  // The owner of the files it creates from now on, and the mode that the
  // umask leaves those that open_for_appending and lock create; {0, 0, 0600}
  // at first. create_temporary always gives mode 0600, as the real one does.
  void set_new_file_owner(const FileOwner& owner) { new_file_owner_ = owner; }

  // Runs `observer` after each call has been logged: a test notes there what
  // the program had shown by then, to tell which cuts came after it.
  void after_each_call(std::function<void()> observer) { observer_ = std::move(observer); }

  const std::vector<FsCall>& log() const { return log_; }
  // The volume now.
  const Volume& volume() const { return volume_; }
  // The volume as the first `calls` calls of the log left it; 0 is as booted.
  // REQUIRES: calls <= log().size().
  const Volume& volume_after(std::size_t calls) const;

  Status open_for_reading(const std::string& path, std::unique_ptr<ReadableFile>* out) override;
  Status open_for_appending(const std::string& path, std::unique_ptr<WritableFile>* out) override;
  // Takes no real lock: one process has only one lock to take. A second one
  // while the first is held would wait for ever on a real system, so it is
  // thrown as a std::logic_error. `waiting` is never called.
  Status lock(const std::string& path, Create create, const std::function<void()>& waiting,
              std::unique_ptr<LockedFile>* out) override;
  Status create_temporary(const std::string& path, std::unique_ptr<WritableFile>* out) override;
  // A rename between two directories is thrown as a std::logic_error.
  Status rename(const std::string& from, const std::string& to) override;
  Status sync_dir(const std::string& dir) override;
  Status remove(const std::string& path) override;

 private:
  class Reader;
  class Writer;
  class Locked;

  Status record(FsOp op, const std::string& path, Status status, const std::string& to = "");

  Volume volume_;
  std::vector<FsCall> log_;
  std::vector<Volume> history_;     // the volume after each call that changed it
  std::vector<std::size_t> after_;  // for 0..log_.size() calls, its index in history_
  std::uint64_t recorded_version_ = 0;
  FileOwner new_file_owner_;
  bool locked_ = false;
  std::function<void()> observer_;
};

}  // namespace bank::testing
