#include "store/file_store.h"

#include <vector>

#include "platform/path.h"
#include "store/new_version.h"
#include "store/user_file.h"

namespace bank {
namespace {

std::string temporary_beside(const std::string& path) { return path + ".tmp"; }

class HeldFile final : public ReadHold {
 public:
  explicit HeldFile(std::unique_ptr<ReadableFile> file) : file_(std::move(file)) {}
  Status close() override { return file_->close(); }

 private:
  std::unique_ptr<ReadableFile> file_;
};

}  // namespace

FileStore::FileStore(FileSystem& fs, std::string path, std::function<void()> on_lock_wait,
                     WalkLimits limits)
    : fs_(fs), path_(std::move(path)), on_lock_wait_(std::move(on_lock_wait)), limits_(limits) {}

Status FileStore::check_readable() {
  std::unique_ptr<ReadableFile> file;
  Status s = fs_.open_for_reading(path_, &file);
  if (s.is_ok()) file->close();  // Nothing was read through it, so its result says nothing.
  return s;
}

Status FileStore::hold(std::unique_ptr<ReadHold>* out) {
  std::unique_ptr<ReadableFile> file;
  Status s = fs_.open_for_reading(path_, &file);
  if (s.is_ok()) *out = std::make_unique<HeldFile>(std::move(file));
  return s;
}

Lookup FileStore::find(std::string_view zhanghu) {
  Lookup lookup;
  std::unique_ptr<ReadableFile> file;
  Status s = fs_.open_for_reading(path_, &file);
  // No file holds no record; any other failure leaves the question open.
  if (s.is_not_found()) return lookup;
  if (!s.is_ok()) {
    lookup.status = s;
    return lookup;
  }
  std::optional<Damage> damage;
  lookup.status = find_record(*file, zhanghu, &lookup.record, &damage, limits_);
  if (lookup.status.is_ok() && damage) lookup.damage = damage_cause(*file, *damage);
  file->close();  // Nothing was written through it, so its result says nothing.
  return lookup;
}

Outcome FileStore::check_appendable() {
  std::unique_ptr<WritableFile> file;
  Status s = fs_.open_for_appending(path_, &file);
  if (!s.is_ok()) return Outcome::of(Outcome::Kind::open_failed, s);
  s = file->close();
  if (!s.is_ok()) return Outcome::of(Outcome::Kind::write_failed, s);
  return {};
}

Outcome FileStore::change(std::string_view zhanghu, const Change& edit) {
  FileSystem::Create create = FileSystem::Create::no;
  for (;;) {
    std::unique_ptr<LockedFile> locked;
    Status s = fs_.lock(path_, create, on_lock_wait_, &locked);
    if (s.is_not_found() && create == FileSystem::Create::no) {
      // No file holds no record, and only a new account may bring it into
      // being: a change that merely looks for an account leaves none behind.
      const std::optional<yonghu> none;
      Edit asked = edit(none);
      if (std::optional<Outcome> unwritten = unwritten_outcome(asked, none)) return *unwritten;
      create = FileSystem::Create::yes;
      continue;
    }
    if (!s.is_ok()) return Outcome::of(Outcome::Kind::open_failed, s);
    return change_locked(*locked, zhanghu, edit);
  }
}

Status FileStore::damage_cause(RandomAccessFile& file, const Damage& damage) {
  std::uint64_t line = 0;
  Status s = line_number_at(file, damage.offset, &line, limits_);
  if (!s.is_ok()) return s;
  return Status::io_error(path_ + ": line " + std::to_string(line) + ": " +
                          describe(damage.what, limits_));
}

Outcome FileStore::change_locked(LockedFile& locked, std::string_view zhanghu, const Change& edit) {
  // Only the holder of the lock writes the temporary file, so one found now was
  // left by a copy of the program that was killed while it wrote. Should it
  // stay, the new version's own create finds it.
  fs_.remove(temporary_beside(locked.path()));
  Survey walked;
  Status s = survey(locked, zhanghu, &walked, limits_);
  if (!s.is_ok()) return Outcome::of(Outcome::Kind::open_failed, s);
  const std::optional<yonghu>& record = walked.record;
  Edit asked = edit(record);
  if (std::optional<Outcome> unwritten = unwritten_outcome(asked, record)) return *unwritten;
  if (walked.damage) {
    return Outcome::of(Outcome::Kind::damaged, damage_cause(locked, *walked.damage));
  }
  std::optional<yonghu> changed;
  if (asked.kind() != Edit::Kind::remove) {
    changed = asked.record();
    // A record that the walks would take for damage is never written: the
    // file would be damaged from then on.
    if (Status s = check_record(*changed, limits_); !s.is_ok()) {
      return Outcome::of(Outcome::Kind::write_failed,
                         Status::io_error(locked.path() + ": " + s.message()));
    }
  }
  Outcome outcome = replace(locked, walked.size, [&](WritableFile& file) {
    NewVersionSink sink(file, locked);
    if (asked.kind() == Edit::Kind::append) {
      // A new account goes after the file as it is, byte for byte. It is
      // written into a new version too, not at the end of the file itself: a
      // power cut in the middle of that write could leave half a record,
      // which would make the file damaged for good.
      Status s = sink.copy(0, walked.size);
      return s.is_ok() ? sink.write(format_append(*changed)) : s;
    }
    return write_rewrite(locked, walked, changed, sink, limits_);
  });
  if (outcome.kind == Outcome::Kind::written) outcome.written = changed;
  return outcome;
}

// The user file is replaced as a whole or not at all. A failure before the
// rename leaves the old file untouched; a failure to make the rename durable
// puts the old bytes back the same way, so that a change reported as failed
// has not happened. The old version stays readable through the lock's handle
// after the rename, which is where those bytes come from. Where that fails
// too, before its rename the new version stands in the file, and after it
// the disk may still hold the new one: the outcome says the change may stand.
Outcome FileStore::replace(LockedFile& locked, std::uint64_t old_size,
                           const std::function<Status(WritableFile&)>& fill) {
  const std::string temp = temporary_beside(locked.path());
  Outcome outcome = write_new_version(locked, temp, /*check_unchanged=*/true, fill);
  if (outcome.kind != Outcome::Kind::written) return outcome;
  const std::string dir = dirname(locked.path());
  Status s = fs_.sync_dir(dir);
  if (s.is_ok()) return outcome;
  // The locked file is no longer at its name now, so it is not checked again.
  Outcome restored =
      write_new_version(locked, temp, /*check_unchanged=*/false, [&](WritableFile& file) {
        NewVersionSink sink(file, locked);
        return sink.copy(0, old_size);
      });
  const bool may_stand = restored.kind != Outcome::Kind::written || !fs_.sync_dir(dir).is_ok();
  return Outcome::of(may_stand ? Outcome::Kind::may_stand : Outcome::Kind::write_failed, s);
}

// Writes a new version with `fill`, gives it the owner, group and mode of the
// locked file, as the system's own tools do for its password files, syncs it
// and renames it over the locked file. On failure nothing of it is left.
// `check_unchanged` makes sure first that no program that ignores the lock
// has written the file since it was walked: the new version would undo it.
Outcome FileStore::write_new_version(LockedFile& locked, const std::string& temp,
                                     bool check_unchanged,
                                     const std::function<Status(WritableFile&)>& fill) {
  std::unique_ptr<WritableFile> file;
  Status s = fs_.create_temporary(temp, &file);
  if (s.code() == Status::Code::exists) {
    // Something took the name after the leftover was removed. The new version
    // is only ever made as a new file, so a link planted there is never
    // followed; it is removed (the link, never what it names) and the name
    // tried once more.
    fs_.remove(temp);
    s = fs_.create_temporary(temp, &file);
  }
  if (!s.is_ok()) return Outcome::of(Outcome::Kind::open_failed, s);
  s = fill(*file);
  if (s.is_ok()) s = file->set_owner(locked.owner());
  if (s.is_ok()) s = file->sync();
  Status closed = file->close();
  if (s.is_ok()) s = closed;
  if (s.is_ok() && check_unchanged) s = locked.check_unchanged();
  if (s.is_ok()) s = fs_.rename(temp, locked.path());
  if (!s.is_ok()) {
    fs_.remove(temp);
    return Outcome::of(Outcome::Kind::write_failed, s);
  }
  return Outcome::of(Outcome::Kind::written);
}

}  // namespace bank
