// SPDX-License-Identifier: MIT
#include "support/power_cut_file_system.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <tuple>

#include "platform/path.h"

namespace bank::testing {

namespace {

// Simulates files on a disk that can lose power, and works out which states such a loss may leave.
// Volume keeps, for each file and directory, the synced state beside the list of changes made
// since; a sync folds that list into the synced state. crash_states treats each way those changes
// can land as a number with one digit per directory and per file, and builds the disk for each
// number or for a sample. PowerCutFileSystem and its open files change the one shared Volume first
// and then call record, which logs the call and keeps a copy of the volume if its version moved.
constexpr std::uint64_t kSector = 512;

// Divides before multiplying, because an overflowed product would already have wrapped; the test
// for zero guards that division.
std::uint64_t times_saturating(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// The sizes an append from `offset` of `length` bytes may stop at short of
// its end: the sector boundaries inside it.
std::vector<std::uint64_t> cuts_of(std::uint64_t offset, std::uint64_t length) {
  std::vector<std::uint64_t> cuts;
  // Boundaries at the start and at the end are left out, since they equal the append not landing
  // or landing whole. From offset 500 with 600 bytes the cuts are 512 and 1024; from 512 with 512
  // bytes there are none.
  for (std::uint64_t at = (offset / kSector + 1) * kSector; at < offset + length; at += kSector) {
    cuts.push_back(at);
  }
  return cuts;
}

Status closed(const std::string& path) { return Status::io_error(path + ": Bad file descriptor"); }

}  // namespace

// std::set drops a state that is equivalent to one it holds, so any field left out of this order
// would make different crash states merge.
bool operator<(const DiskFile& a, const DiskFile& b) {
  return std::tie(a.bytes, a.owner.uid, a.owner.gid, a.owner.mode) <
         std::tie(b.bytes, b.owner.uid, b.owner.gid, b.owner.mode);
}

bool can_change_disk(FsOp op) {
  switch (op) {
    case FsOp::open_read:
    case FsOp::read:
    case FsOp::close_read:
    case FsOp::close:
    case FsOp::identify:
    case FsOp::stat:
      return false;
    case FsOp::open_append:  // which may create the file
    case FsOp::lock:         // likewise
    case FsOp::create_temp:
    case FsOp::write:
    case FsOp::sync:
    case FsOp::set_owner:
    case FsOp::rename:
    case FsOp::sync_dir:
    case FsOp::remove:
      return true;
  }
  // Reached for a value the switch does not list. True is the cautious answer: a test then tries a
  // cut too many rather than missing one.
  return true;
}

// ---- The volume.

Volume::InodeId Volume::create(const std::string& path, const FileOwner& owner) {
  // Ids are not reused and inodes are not erased, even when their last name goes, because a
  // pending entry or a synced name may still bring the file back after a cut.
  InodeId id = next_inode_++;
  Inode& inode = inodes_[id];
  // The owner comes with the inode, so a created file is never found with
  // another one.
  inode.synced_owner = owner;
  inode.owner = owner;
  names_[path] = id;
  // The new name is pending until sync_dir is called on its directory; syncing the file itself
  // does not make it durable.
  directories_[dirname(path)].entries.push_back({Entry::Kind::create, path, "", id});
  ++version_;
  return id;
}

std::optional<Volume::InodeId> Volume::find(const std::string& path) const {
  auto it = names_.find(path);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

const std::string& Volume::bytes(InodeId inode) const { return inodes_.at(inode).bytes; }

const FileOwner& Volume::owner(InodeId inode) const { return inodes_.at(inode).owner; }

std::uint64_t Volume::changes(InodeId inode) const { return inodes_.at(inode).changes; }

void Volume::append(InodeId id, std::string_view bytes) {
  // An empty write adds no step and leaves the version alone, so it neither multiplies the crash
  // states nor costs a copy of the volume.
  if (bytes.empty()) return;
  Inode& inode = inodes_.at(id);
  inode.bytes.append(bytes);
  ++inode.changes;
  // The bytes are kept twice: joined in the inode for reads, and here on their own so that
  // landed() can replay a prefix of the writes.
  inode.steps.push_back({Step::Kind::append, std::string(bytes), {}});
  ++version_;
}

void Volume::set_owner(InodeId id, const FileOwner& owner) {
  Inode& inode = inodes_.at(id);
  inode.owner = owner;
  ++inode.changes;
  inode.steps.push_back({Step::Kind::owner, "", owner});
  ++version_;
}

void Volume::sync(InodeId id) {
  Inode& inode = inodes_.at(id);
  // With nothing pending the synced state already matches, and an unchanged version spares
  // record() a copy.
  if (inode.steps.empty()) return;
  inode.synced_bytes = inode.bytes;
  inode.synced_owner = inode.owner;
  inode.steps.clear();
  ++version_;
}

// `from` must exist, or at() throws. A file already at `to` loses that name in the page cache
// only; its inode stays, since a cut before the entry lands shows it again. The entry is filed
// under the directory of `from` alone, which is enough because PowerCutFileSystem::rename refuses
// to cross directories.
void Volume::rename(const std::string& from, const std::string& to) {
  InodeId id = names_.at(from);
  names_.erase(from);
  names_[to] = id;
  directories_[dirname(from)].entries.push_back({Entry::Kind::rename, from, to, id});
  ++version_;
}

void Volume::remove(const std::string& path) {
  InodeId id = names_.at(path);
  names_.erase(path);
  // Until sync_dir the file may be found again after a cut, so the removal is noted as a pending
  // entry.
  directories_[dirname(path)].entries.push_back({Entry::Kind::remove, path, "", id});
  ++version_;
}

namespace {

// Applies a directory's changes to its entries, in the order they were made.
template <typename Entry>
void apply_entries(std::map<std::string, std::uint64_t>* names, const std::vector<Entry>& entries,
                   std::size_t count) {
  // Stopping at `count` gives the directory as a cut would leave it. With a create of a.tmp and a
  // rename of a.tmp to a pending, a count of 1 shows a.tmp beside any old a, and 2 shows just the
  // new a.
  for (std::size_t i = 0; i < count; ++i) {
    const Entry& e = entries[i];
    switch (e.kind) {
      case Entry::Kind::create:
        (*names)[e.name] = e.inode;
        break;
      case Entry::Kind::rename:
        names->erase(e.name);
        (*names)[e.to] = e.inode;
        break;
      case Entry::Kind::remove:
        names->erase(e.name);
        break;
    }
  }
}

}  // namespace

void Volume::sync_dir(const std::string& dir) {
  auto it = directories_.find(dir);
  // Returns before the version moves, so syncing a directory that is unknown or has nothing
  // pending changes nothing.
  if (it == directories_.end() || it->second.entries.empty()) return;
  apply_entries(&it->second.synced, it->second.entries, it->second.entries.size());
  it->second.entries.clear();
  ++version_;
}

DiskState Volume::current() const {
  DiskState disk;
  for (const auto& [name, id] : names_) {
    const Inode& inode = inodes_.at(id);
    disk[name] = {inode.bytes, inode.owner};
  }
  return disk;
}

// The digits of a choice are laid out as `radix` is here: directories first in the order of their
// names, then files in the order of their ids. state_of() and canonical() rely on that order. The
// result points into directories_, so it must not outlive a change of the volume.
Volume::Choices Volume::choices() const {
  Choices choices;
  std::set<InodeId> named;
  for (const auto& [dir, directory] : directories_) {
    choices.directories.push_back(&directory);
    // Of n pending entries any prefix from 0 to n may have landed, which makes n + 1 ways.
    choices.radix.push_back(directory.entries.size() + 1);
    // Files named by the synced entries or by any pending one are gathered, so whatever prefix is
    // chosen later, index.at() finds each file it names.
    for (const auto& [name, id] : directory.synced) named.insert(id);
    for (const Entry& e : directory.entries) named.insert(e.inode);
  }
  for (InodeId id : named) {
    const Inode& inode = inodes_.at(id);
    // The untouched synced state has to come first, since digit 0 stands for it in canonical() and
    // crash_states(). A file with 500 synced bytes, then an append of 600 and an owner change,
    // gets five landings: nothing, cut at 512, cut at 1024, the append whole, and both writes.
    std::vector<Landing> ways{{0, std::nullopt}};
    std::uint64_t size = inode.synced_bytes.size();
    for (std::size_t i = 0; i < inode.steps.size(); ++i) {
      const Step& step = inode.steps[i];
      if (step.kind == Step::Kind::append) {
        for (std::uint64_t cut : cuts_of(size, step.bytes.size())) ways.push_back({i, cut});
        size += step.bytes.size();
      }
      ways.push_back({i + 1, std::nullopt});
    }
    choices.index[id] = choices.files.size();
    choices.radix.push_back(ways.size());
    choices.files.push_back(std::move(ways));
  }
  return choices;
}

DiskFile Volume::landed(InodeId id, const Landing& landing) const {
  const Inode& inode = inodes_.at(id);
  DiskFile file{inode.synced_bytes, inode.synced_owner};
  for (std::size_t i = 0; i < landing.steps; ++i) {
    const Step& step = inode.steps[i];
    switch (step.kind) {
      case Step::Kind::append:
        file.bytes += step.bytes;
        break;
      case Step::Kind::owner:
        file.owner = step.owner;
        break;
    }
  }
  if (landing.cut) {
    // The cut is a size of the whole file, not of the append, so what is already there is
    // subtracted: with 500 bytes landed and a cut at 512, the next append gives its first 12.
    // choices() sets a cut only where the next step is an append, so the index is in range.
    file.bytes += inode.steps[landing.steps].bytes.substr(0, *landing.cut - file.bytes.size());
  }
  return file;
}

DiskState Volume::state_of(const Choices& choices, const std::vector<std::uint64_t>& choice) const {
  DiskState disk;
  std::size_t dirs = choices.directories.size();
  for (std::size_t d = 0; d < dirs; ++d) {
    std::map<std::string, InodeId> names = choices.directories[d]->synced;
    // Digit d says how many of this directory's entries landed; the copy keeps the synced names
    // intact for the next choice.
    apply_entries(&names, choices.directories[d]->entries, choice[d]);
    for (const auto& [name, id] : names) {
      std::size_t f = choices.index.at(id);
      disk[name] = landed(id, choices.files[f][choice[dirs + f]]);
    }
  }
  return disk;
}

// Choices that differ only in how a nameless file landed build the same disk. The full search
// skips those that are not canonical, and the sampling rewrites them so that repeats are
// recognised.
bool Volume::canonical(const Choices& choices, std::vector<std::uint64_t>* choice) const {
  const std::size_t dirs = choices.directories.size();
  std::vector<bool> named(choices.files.size(), false);
  for (std::size_t d = 0; d < dirs; ++d) {
    std::map<std::string, InodeId> names = choices.directories[d]->synced;
    apply_entries(&names, choices.directories[d]->entries, (*choice)[d]);
    for (const auto& [name, id] : names) named[choices.index.at(id)] = true;
  }
  bool was = true;
  for (std::size_t f = 0; f < named.size(); ++f) {
    if (named[f] || (*choice)[dirs + f] == 0) continue;
    (*choice)[dirs + f] = 0;
    was = false;
  }
  return was;
}

// Multiplies the digits' ranges, since directories and files land independently: one pending entry
// and a file with five landings give 2 * 5 = 10.
std::uint64_t Volume::ways() const {
  std::uint64_t ways = 1;
  for (std::uint64_t r : choices().radix) ways = times_saturating(ways, r);
  return ways;
}

std::vector<DiskState> Volume::crash_states(std::size_t limit, std::uint64_t seed) const {
  Choices space = choices();
  std::set<DiskState> states;
  std::vector<std::uint64_t> choice(space.radix.size(), 0);
  if (ways() <= limit) {
    for (;;) {
      // Works on a copy, because canonical() resets digits and would upset the counting below.
      std::vector<std::uint64_t> same = choice;
      if (canonical(space, &same)) states.insert(state_of(space, choice));
      // Counts up like an odometer with the first digit fastest: ranges 2 and 3 give (0,0), (1,0),
      // (0,1), (1,1), (0,2), (1,2). A digit that reaches its range goes back to 0 and carries; a
      // carry out of the last digit ends the search. With no digits at all, the single empty disk
      // is added and the loop stops.
      std::size_t i = 0;
      while (i < choice.size() && ++choice[i] == space.radix[i]) choice[i++] = 0;
      if (i == choice.size()) break;
    }
  } else {
    // The choice is still all zeros here, no entry and no write landed, which is the state
    // durable() gives.
    if (limit >= 1) states.insert(state_of(space, choice));
    if (limit >= 2) states.insert(current());
    // The raw output of the engine, which the standard fixes, rather than a
    // distribution, whose results it leaves to each library.
    std::mt19937_64 random(seed);
    std::set<std::vector<std::uint64_t>> drawn;
    // Different choices can build equal disks, so there may be fewer than `limit` states to find.
    // The cap on draws, 4096 for a limit of 256, makes the loop end anyway.
    for (std::size_t draw = 0; states.size() < limit && draw < 16 * limit; ++draw) {
      for (std::size_t i = 0; i < choice.size(); ++i) choice[i] = random() % space.radix[i];
      canonical(space, &choice);
      // Building a state copies whole files, so a choice drawn before is not built again.
      if (drawn.insert(choice).second) states.insert(state_of(space, choice));
    }
  }
  return {states.begin(), states.end()};
}

DiskState Volume::durable() const {
  DiskState disk;
  for (const auto& [dir, directory] : directories_) {
    for (const auto& [name, id] : directory.synced) {
      const Inode& inode = inodes_.at(id);
      disk[name] = {inode.synced_bytes, inode.synced_owner};
    }
  }
  return disk;
}

// ---- The files.

class PowerCutFileSystem::Reader final : public ReadableFile {
 public:
  // Holds the inode rather than looking the path up at each read, so it goes on reading the same
  // file after a rename or a removal, as an open descriptor does.
  Reader(PowerCutFileSystem& fs, std::string path, Volume::InodeId inode)
      : fs_(fs), path_(std::move(path)), inode_(inode) {}

  Status read(std::uint64_t offset, char* buffer, std::size_t size, std::size_t* got) override {
    if (closed_) return fs_.record(FsOp::read, path_, closed(path_));
    const std::string& bytes = fs_.volume_.bytes(inode_);
    *got = 0;
    // At or past the end the read succeeds with *got at 0, and a read that crosses the end is
    // short.
    if (offset < bytes.size()) {
      *got = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes.size() - offset));
      std::memcpy(buffer, bytes.data() + offset, *got);
    }
    return fs_.record(FsOp::read, path_, Status::ok());
  }

  Status close() override {
    closed_ = true;
    return fs_.record(FsOp::close_read, path_, Status::ok());
  }

  // Its times are the count of its writes: one process, and a clock that
  // ticks at every write.
  Status identify(FileIdentity* out) override {
    if (closed_) return fs_.record(FsOp::identify, path_, closed(path_));
    // The count goes up for owner changes as well as appends, so a change that leaves the size
    // alone still shows in the identity.
    const auto changes = static_cast<std::int64_t>(fs_.volume_.changes(inode_));
    *out = {1, inode_, fs_.volume_.bytes(inode_).size(), changes, changes, true};
    return fs_.record(FsOp::identify, path_, Status::ok());
  }

 private:
  PowerCutFileSystem& fs_;
  std::string path_;
  Volume::InodeId inode_;
  bool closed_ = false;
};

// Keeps a copy of the owner and bytes from when the lock was taken: owner() and size() answer from
// that copy, while read() goes to the volume as it is now. The lock is held for exactly as long as
// this object lives, so it must be destroyed before lock() is called again.
class PowerCutFileSystem::Locked final : public LockedFile {
 public:
  Locked(PowerCutFileSystem& fs, std::string path, Volume::InodeId inode)
      : fs_(fs),
        path_(std::move(path)),
        inode_(inode),
        owner_(fs.volume_.owner(inode)),
        locked_bytes_(fs.volume_.bytes(inode)) {
    fs_.locked_ = true;
  }
  ~Locked() override { fs_.locked_ = false; }

  const std::string& path() const override { return path_; }
  FileOwner owner() const override { return owner_; }
  std::uint64_t size() const override { return locked_bytes_.size(); }

  Status read(std::uint64_t offset, char* buffer, std::size_t size, std::size_t* got) override {
    const std::string& bytes = fs_.volume_.bytes(inode_);
    *got = 0;
    if (offset < bytes.size()) {
      *got = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes.size() - offset));
      std::memcpy(buffer, bytes.data() + offset, *got);
    }
    return fs_.record(FsOp::read, path_, Status::ok());
  }

  Status check_unchanged() override {
    // A path that names nothing, or another inode after a rename over it, counts as changed even
    // if the bytes are equal.
    if (fs_.volume_.find(path_) != inode_ || fs_.volume_.bytes(inode_) != locked_bytes_) {
      return fs_.record(FsOp::stat, path_,
                        Status::io_error(path_ + ": changed by another program during the change"));
    }
    return fs_.record(FsOp::stat, path_, Status::ok());
  }

  Status look_again() override {
    // Takes a new copy from the same inode, so later calls of check_unchanged() compare with the
    // bytes as they are now. The path is not looked up again.
    owner_ = fs_.volume_.owner(inode_);
    locked_bytes_ = fs_.volume_.bytes(inode_);
    return fs_.record(FsOp::stat, path_, Status::ok());
  }

 private:
  PowerCutFileSystem& fs_;
  std::string path_;
  Volume::InodeId inode_;
  FileOwner owner_;
  std::string locked_bytes_;
};

class PowerCutFileSystem::Writer final : public WritableFile {
 public:
  Writer(PowerCutFileSystem& fs, std::string path, Volume::InodeId inode)
      : fs_(fs), path_(std::move(path)), inode_(inode) {}

  Status append(std::string_view data) override {
    if (closed_) return fs_.record(FsOp::write, path_, closed(path_));
    fs_.volume_.append(inode_, data);
    return fs_.record(FsOp::write, path_, Status::ok());
  }

  Status set_owner(const FileOwner& owner) override {
    if (closed_) return fs_.record(FsOp::set_owner, path_, closed(path_));
    // Keeps the permission, set-id and sticky bits and drops the file type that a mode from stat
    // carries: 0100644 becomes 0644.
    fs_.volume_.set_owner(inode_, {owner.uid, owner.gid, owner.mode & 07777});
    return fs_.record(FsOp::set_owner, path_, Status::ok());
  }

  Status sync() override {
    if (closed_) return fs_.record(FsOp::sync, path_, closed(path_));
    // Makes the contents and owner durable but not the name, which needs sync_dir on the
    // directory.
    fs_.volume_.sync(inode_);
    return fs_.record(FsOp::sync, path_, Status::ok());
  }

  Status close() override {
    closed_ = true;
    return fs_.record(FsOp::close, path_, Status::ok());
  }

 private:
  PowerCutFileSystem& fs_;
  std::string path_;
  Volume::InodeId inode_;
  bool closed_ = false;
};

// ---- The file system.

PowerCutFileSystem::PowerCutFileSystem() : PowerCutFileSystem(DiskState{}) {}

PowerCutFileSystem::PowerCutFileSystem(const DiskState& disk) {
  // Fills the synced and the page cache side alike and adds no steps or entries, so the booted
  // volume has one crash state: `disk` itself.
  for (const auto& [name, file] : disk) {
    Volume::InodeId id = volume_.next_inode_++;
    Volume::Inode& inode = volume_.inodes_[id];
    inode.synced_bytes = inode.bytes = file.bytes;
    inode.synced_owner = inode.owner = file.owner;
    volume_.names_[name] = id;
    volume_.directories_[dirname(name)].synced[name] = id;
  }
  // Index 0 is the volume as booted, so after_ is always one longer than the log.
  history_.push_back(volume_);
  after_.push_back(0);
  recorded_version_ = volume_.version_;
}

PowerCutFileSystem::~PowerCutFileSystem() = default;

// If only the second of three calls changed the volume, after_ is 0, 0, 1, 1 and a cut after call
// 3 reads history_[1]. The reference points into a vector that grows, so a later call on the file
// system may invalidate it.
const Volume& PowerCutFileSystem::volume_after(std::size_t calls) const {
  if (calls >= after_.size()) throw std::out_of_range("volume_after: not that many calls");
  return history_[after_[calls]];
}

Status PowerCutFileSystem::record(FsOp op, const std::string& path, Status status,
                                  const std::string& to) {
  log_.push_back({op, path, to, status.code()});
  // The caller must have changed the volume already, or the change would be credited to the next
  // call. Calls that leave the version alone share the last copy.
  if (volume_.version_ != recorded_version_) {
    history_.push_back(volume_);
    recorded_version_ = volume_.version_;
  }
  after_.push_back(history_.size() - 1);
  // Runs last, so the observer finds this call in log() and its volume through volume_after().
  if (observer_) observer_();
  return status;
}

Status PowerCutFileSystem::open_for_reading(const std::string& path,
                                            std::unique_ptr<ReadableFile>* out) {
  std::optional<Volume::InodeId> inode = volume_.find(path);
  if (!inode) {
    return record(FsOp::open_read, path, Status::not_found(path + ": No such file or directory"));
  }
  *out = std::make_unique<Reader>(*this, path, *inode);
  return record(FsOp::open_read, path, Status::ok());
}

Status PowerCutFileSystem::open_for_appending(const std::string& path,
                                              std::unique_ptr<WritableFile>* out) {
  std::optional<Volume::InodeId> inode = volume_.find(path);
  // A file that exists keeps its owner and bytes; a created one has a name that is still pending.
  if (!inode) inode = volume_.create(path, new_file_owner_);
  *out = std::make_unique<Writer>(*this, path, *inode);
  return record(FsOp::open_append, path, Status::ok());
}

Status PowerCutFileSystem::lock(const std::string& path, Create create,
                                const std::function<void()>& /*waiting*/,
                                std::unique_ptr<LockedFile>* out) {
  // Thrown before anything is recorded, so the refused call does not appear in the log.
  if (locked_) {
    throw std::logic_error("lock of " + path +
                           " while this process holds the lock: it would wait " + "for ever");
  }
  std::optional<Volume::InodeId> inode = volume_.find(path);
  if (!inode) {
    if (create == Create::no) {
      return record(FsOp::lock, path, Status::not_found(path + ": No such file or directory"));
    }
    inode = volume_.create(path, new_file_owner_);
  }
  *out = std::make_unique<Locked>(*this, path, *inode);
  return record(FsOp::lock, path, Status::ok());
}

Status PowerCutFileSystem::create_temporary(const std::string& path,
                                            std::unique_ptr<WritableFile>* out) {
  // An existing name is refused and left untouched, like an open with O_CREAT and O_EXCL.
  if (volume_.find(path))
    return record(FsOp::create_temp, path, Status::exists(path + ": File exists"));
  Volume::InodeId inode = volume_.create(path, {new_file_owner_.uid, new_file_owner_.gid, 0600});
  *out = std::make_unique<Writer>(*this, path, inode);
  return record(FsOp::create_temp, path, Status::ok());
}

Status PowerCutFileSystem::rename(const std::string& from, const std::string& to) {
  if (dirname(from) != dirname(to)) {
    throw std::logic_error("rename of " + from + " to " + to +
                           ": renames between directories are not modelled");
  }
  if (!volume_.find(from)) {
    return record(FsOp::rename, from, Status::not_found(from + ": No such file or directory"), to);
  }
  // Renaming a name onto itself leaves everything as it is, as rename(2) does.
  if (from != to) volume_.rename(from, to);
  return record(FsOp::rename, from, Status::ok(), to);
}

Status PowerCutFileSystem::sync_dir(const std::string& dir) {
  volume_.sync_dir(dir);
  return record(FsOp::sync_dir, dir, Status::ok());
}

Status PowerCutFileSystem::remove(const std::string& path) {
  // Removing a name that is not there succeeds too; the call is logged but the volume stays the
  // same.
  if (volume_.find(path)) volume_.remove(path);
  return record(FsOp::remove, path, Status::ok());
}

}  // namespace bank::testing
