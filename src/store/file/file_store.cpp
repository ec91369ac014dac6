// SPDX-License-Identifier: MIT
#include "store/file/file_store.h"

#include <vector>

namespace bank {
namespace {

class HeldFile final : public ReadHold {
 public:
  explicit HeldFile(std::unique_ptr<ReadableFile> file) : file_(std::move(file)) {}
  Status close() override { return file_->close(); }

 private:
  std::unique_ptr<ReadableFile> file_;
};

}  // namespace

FileStore::FileStore(FileSystem& fs, std::string path, std::function<void()> on_lock_wait,
                     Progress on_progress, WalkLimits limits)
    : fs_(fs),
      path_(std::move(path)),
      on_lock_wait_(std::move(on_lock_wait)),
      on_progress_(std::move(on_progress)),
      limits_(limits) {}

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
  // The file is looked at before it is read, so that a change made while it
  // is read shows in the next look. Where that fails, it is walked as ever.
  FileIdentity identity;
  const bool identified = file->identify(&identity).is_ok() && identity.settled;
  if (identified && finding_ && finding_->zhanghu == zhanghu && finding_->identity == identity) {
    std::optional<yonghu> again;
    lookup.status = read_record_at(*file, finding_->place, zhanghu, &again, limits_);
    if (!lookup.status.is_ok() || again) {
      lookup.record = std::move(again);
      file->close();  // Nothing was written through it, so its result says nothing.
      return lookup;
    }
  }
  std::optional<Damage> damage;
  RecordPlace place;
  lookup.status = find_record(*file, zhanghu, &lookup.record, &damage, limits_, &place);
  if (lookup.status.is_ok() && damage) lookup.damage = damage_cause(*file, *damage);
  if (lookup.status.is_ok() && lookup.record && identified) {
    finding_ = Finding{std::string(zhanghu), std::move(file), identity, place};
    return lookup;
  }
  file->close();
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

Outcome FileStore::transact(std::string_view zhanghu, const Decide& decide) {
  FileSystem::Create create = FileSystem::Create::no;
  for (;;) {
    std::unique_ptr<LockedFile> locked;
    Status s = lock_for_new_version(fs_, path_, create, on_lock_wait_, &locked);
    if (s.is_not_found() && create == FileSystem::Create::no) {
      // No file holds no record: a change that merely looks for an account
      // leaves none behind.
      Decision decision = decide(std::nullopt);
      if (!decision.writes()) return decision.unwritten();
      create = FileSystem::Create::yes;
      continue;
    }
    if (!s.is_ok()) return Outcome::of(Outcome::Kind::open_failed, s);
    return change_locked(*locked, zhanghu, decide);
  }
}

Status FileStore::damage_cause(RandomAccessFile& file, const Damage& damage) {
  std::uint64_t line = 0;
  Status s = line_number_at(file, damage.offset, &line, limits_);
  if (!s.is_ok()) return s;
  return Status::io_error(path_ + ": line " + std::to_string(line) + ": " +
                          describe(damage.what, limits_));
}

Outcome FileStore::change_locked(LockedFile& locked, std::string_view zhanghu,
                                 const Decide& decide) {
  std::optional<Outcome> unwritten;
  const bank::Decide rewrite_of = [&](const std::optional<yonghu>& record) {
    Decision decision = decide(record);
    if (!decision.writes()) {
      unwritten = decision.unwritten();
      return Rewrite();
    }
    const Edit& asked = decision.edit();
    Rewrite change;
    change.kind = asked.kind() == Edit::Kind::remove   ? Rewrite::Kind::remove
                  : asked.kind() == Edit::Kind::append ? Rewrite::Kind::append
                                                       : Rewrite::Kind::replace;
    if (change.kind != Rewrite::Kind::remove) change.record = asked.record();
    return change;
  };
  std::function<void(std::uint64_t)> progress;
  if (on_progress_) {
    progress = [&, all = locked.size()](std::uint64_t done) { on_progress_(done, all); };
  }
  NewVersion version(fs_, locked);
  PassResult pass;
  Status s = rewrite(locked, zhanghu, rewrite_of, version, &pass, limits_, progress);
  if (unwritten) return *unwritten;
  if (!s.is_ok()) {
    // A read that fails before the new version is begun fails as the walk of
    // the file does; once it is begun, as the writing of it.
    return Outcome::of(version.created() ? Outcome::Kind::write_failed : Outcome::Kind::open_failed,
                       s);
  }
  if (pass.damage) {
    version.discard();
    return Outcome::of(Outcome::Kind::damaged, damage_cause(locked, *pass.damage));
  }
  if (!pass.too_long.is_ok()) {
    // A record that the walks would take for damage is never written: the
    // file would be damaged from then on.
    version.discard();
    return Outcome::of(Outcome::Kind::write_failed,
                       Status::io_error(locked.path() + ": " + pass.too_long.message()));
  }
  Outcome outcome = version.commit();
  if (outcome.kind == Outcome::Kind::written || outcome.kind == Outcome::Kind::may_stand) {
    // The file the last lookup found is no longer the user file.
    finding_.reset();
  }
  return outcome;
}

Outcome FileStore::replace(const Fill& fill) {
  std::unique_ptr<LockedFile> locked;
  Status s = lock_for_new_version(fs_, path_, FileSystem::Create::no, on_lock_wait_, &locked);
  const bool creates = s.is_not_found();
  if (creates)
    s = lock_for_new_version(fs_, path_, FileSystem::Create::yes, on_lock_wait_, &locked);
  if (!s.is_ok()) return Outcome::of(Outcome::Kind::open_failed, s);
  NewVersion version(fs_, *locked);
  s = fill(version);
  Outcome outcome;
  if (s.is_ok()) {
    outcome = version.commit();
  } else {
    version.discard();
    outcome = Outcome::of(Outcome::Kind::write_failed, s);
  }
  if (outcome.kind == Outcome::Kind::written || outcome.kind == Outcome::Kind::may_stand) {
    finding_.reset();
  } else if (creates && locked->check_unchanged().is_ok()) {
    // The file that the lock made for this, still empty, goes again: a
    // replacement that failed leaves no file where there was none.
    fs_.remove(locked->path());
  }
  return outcome;
}

}  // namespace bank
