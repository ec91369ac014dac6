#include "store/user_store.h"

#include <vector>

#include "store/new_version.h"
#include "store/user_file.h"

namespace bank {
namespace {

Outcome failure(Outcome::Kind kind, Status cause) { return {kind, Refusal::no_account, cause}; }

// What a change gave that asks for nothing to be written; none where it asks
// for a write.
std::optional<Outcome> without_writing(const Edit& edit) {
  if (edit.kind() == Edit::Kind::none) return Outcome{};
  if (edit.kind() == Edit::Kind::refuse) return Outcome{Outcome::Kind::refused, edit.refusal(), {}};
  return std::nullopt;
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string temporary_beside(const std::string& path) { return path + ".tmp"; }

}  // namespace

UserStore::UserStore(FileSystem& fs, std::string path, std::function<void()> on_lock_wait)
    : fs_(fs), path_(std::move(path)), on_lock_wait_(std::move(on_lock_wait)) {}

std::optional<yonghu> UserStore::find(std::string_view zhanghu) {
  std::unique_ptr<ReadableFile> file;
  if (!fs_.open_for_reading(path_, &file).is_ok()) return std::nullopt;
  SourceOf<ReadableFile> source(*file);
  std::optional<yonghu> record;
  Status s = find_record(source, zhanghu, &record);
  file->close();  // Nothing was written through it, so its result says nothing.
  if (!s.is_ok()) return std::nullopt;
  return record;
}

Status UserStore::open(std::unique_ptr<ReadableFile>* out) {
  return fs_.open_for_reading(path_, out);
}

Outcome UserStore::check_appendable() {
  std::unique_ptr<WritableFile> file;
  Status s = fs_.open_for_appending(path_, &file);
  if (!s.is_ok()) return failure(Outcome::Kind::open_failed, s);
  s = file->close();
  if (!s.is_ok()) return failure(Outcome::Kind::write_failed, s);
  return {};
}

Outcome UserStore::change(std::string_view zhanghu, const Change& change) {
  FileSystem::Create create = FileSystem::Create::no;
  for (;;) {
    std::unique_ptr<LockedFile> locked;
    Status s = fs_.lock(path_, create, on_lock_wait_, &locked);
    if (s.is_not_found() && create == FileSystem::Create::no) {
      // No file holds no record, and only a new account may bring it into
      // being: a change that merely looks for an account leaves none behind.
      std::optional<yonghu> none;
      Edit edit = change(none);
      if (std::optional<Outcome> unwritten = without_writing(edit)) return *unwritten;
      if (edit.kind() == Edit::Kind::rewrite) return failure(Outcome::Kind::open_failed, s);
      create = FileSystem::Create::yes;
      continue;
    }
    if (!s.is_ok()) return failure(Outcome::Kind::open_failed, s);
    return change_locked(*locked, zhanghu, change);
  }
}

Outcome UserStore::change_locked(LockedFile& locked, std::string_view zhanghu,
                                 const Change& change) {
  // Only the holder of the lock writes the temporary file, so one found now was
  // left by a copy of the program that was killed while it wrote. Should it
  // stay, the new version's own create finds it.
  fs_.remove(temporary_beside(locked.path()));
  SourceOf<LockedFile> source(locked);
  Survey walked;
  Status s = survey(source, zhanghu, &walked);
  if (!s.is_ok()) return failure(Outcome::Kind::open_failed, s);
  std::optional<yonghu> record = walked.record;
  Edit edit = change(record);
  if (std::optional<Outcome> unwritten = without_writing(edit)) return *unwritten;
  if (walked.damaged) return {Outcome::Kind::damaged, Refusal::no_account, {}};
  return replace(locked, walked.size, [&](WritableFile& file) {
    NewVersionSink sink(file, locked);
    if (edit.kind() == Edit::Kind::append) {
      // A new account goes after the file as it is, byte for byte. It is
      // written into a new version too, not at the end of the file itself: a
      // power cut in the middle of that write could leave half a record,
      // which would make the file damaged for good.
      Status s = sink.copy(0, walked.size);
      return s.is_ok() ? sink.write(format_append(edit.appended())) : s;
    }
    SourceOf<LockedFile> source(locked);
    return write_rewrite(source, walked, record, sink);
  });
}

// The user file is replaced as a whole or not at all. A failure before the
// rename leaves the old file untouched; a failure to make the rename durable
// puts the old bytes back the same way, so that a change reported as failed
// has not happened. The old version stays readable through the lock's handle
// after the rename, which is where those bytes come from. Where that fails
// too, before its rename the new version stands in the file, and after it
// the disk may still hold the new one: the outcome says the change may stand.
Outcome UserStore::replace(LockedFile& locked, std::uint64_t old_size,
                           const std::function<Status(WritableFile&)>& fill) {
  const std::string temp = temporary_beside(locked.path());
  Outcome outcome = write_new_version(locked, temp, fill);
  if (outcome.kind != Outcome::Kind::written) return outcome;
  const std::string dir = directory_of(locked.path());
  Status s = fs_.sync_dir(dir);
  if (s.is_ok()) return outcome;
  Outcome restored = write_new_version(locked, temp, [&](WritableFile& file) {
    NewVersionSink sink(file, locked);
    return sink.copy(0, old_size);
  });
  Outcome failed = failure(Outcome::Kind::write_failed, s);
  failed.may_stand = restored.kind != Outcome::Kind::written || !fs_.sync_dir(dir).is_ok();
  return failed;
}

// Writes a new version with `fill`, gives it the owner, group and mode of the
// locked file, as the system's own tools do for its password files, syncs it
// and renames it over the locked file. On failure nothing of it is left.
Outcome UserStore::write_new_version(LockedFile& locked, const std::string& temp,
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
  if (!s.is_ok()) return failure(Outcome::Kind::open_failed, s);
  s = fill(*file);
  if (s.is_ok()) s = file->set_owner(locked.owner());
  if (s.is_ok()) s = file->sync();
  Status closed = file->close();
  if (s.is_ok()) s = closed;
  if (s.is_ok()) s = fs_.rename(temp, locked.path());
  if (!s.is_ok()) {
    fs_.remove(temp);
    return failure(Outcome::Kind::write_failed, s);
  }
  return {Outcome::Kind::written, Refusal::no_account, {}};
}

}  // namespace bank
