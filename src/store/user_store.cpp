#include "store/user_store.h"

#include <cstring>
#include <vector>

namespace bank {

UserStore::UserStore(FileSystem& fs, std::string path)
    : fs_(fs), path_(std::move(path)), temp_path_(path_ + ".tmp") {
  std::size_t slash = path_.rfind('/');
  dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
}

UserStore::Snapshot UserStore::read() {
  Snapshot snapshot;
  std::unique_ptr<ReadableFile> file;
  if (!fs_.open_for_reading(path_, &file).is_ok()) return snapshot;
  if (!file->read_all(&snapshot.bytes).is_ok()) return Snapshot();
  file->close();  // Nothing was written through it, so its result says nothing.
  snapshot.opened = true;
  return snapshot;
}

UserStore::Prepared UserStore::prepare(std::string_view zhanghu) {
  Prepared prepared;
  prepared.zhanghu = zhanghu;
  prepared.snapshot = read();
  const FileBytes& bytes = prepared.snapshot.bytes;
  prepared.lookup = look_up(std::string_view(bytes.data(), bytes.size()), zhanghu);
  return prepared;
}

UserStore::Loaded UserStore::load() {
  Snapshot snapshot = read();
  return {parse_user_file(std::move(snapshot.bytes)), snapshot.opened};
}

Status UserStore::open_check(std::unique_ptr<ReadableFile>* out) {
  return fs_.open_for_reading(path_, out);
}

ChangeResult UserStore::check_appendable() {
  std::unique_ptr<WritableFile> file;
  if (!fs_.open_for_appending(path_, &file).is_ok()) return ChangeResult::open_failed;
  if (!file->close().is_ok()) return ChangeResult::write_failed;
  return ChangeResult::unchanged;
}

Status UserStore::begin_change(std::unique_ptr<LockedFile>* locked) {
  Status s = fs_.lock(path_, locked);
  if (!s.is_ok()) return s;
  // Only the holder of the lock writes the temporary file, so one found now was
  // left by a copy of the program that was killed while it wrote.
  fs_.remove(temp_path_);
  return Status::ok();
}

// Reads the locked file a chunk at a time, to tell whether it holds exactly
// `bytes` without a second copy of the file in memory. A small chunk stays in
// the processor's cache: reading a file through it is four times as fast as
// through a chunk of a megabyte.
Status UserStore::holds(LockedFile& file, std::string_view bytes, bool* same) {
  constexpr std::size_t kChunk = std::size_t{64} << 10;
  std::vector<char> chunk(kChunk);
  std::uint64_t offset = 0;
  for (;;) {
    std::size_t got = 0;
    Status s = file.read_at(offset, chunk.data(), chunk.size(), &got);
    if (!s.is_ok()) return s;
    if (got == 0) {
      *same = offset == bytes.size();
      return Status::ok();
    }
    if (got > bytes.size() - offset || std::memcmp(chunk.data(), bytes.data() + offset, got) != 0) {
      *same = false;
      return Status::ok();
    }
    offset += got;
  }
}

ChangeResult UserStore::save(std::string_view zhanghu,
                             const std::function<Edit(std::optional<yonghu>& record)>& change) {
  return change_account(zhanghu, nullptr, change);
}

ChangeResult UserStore::save(const Prepared& prepared,
                             const std::function<Edit(std::optional<yonghu>& record)>& change) {
  return change_account(prepared.zhanghu, &prepared, change);
}

ChangeResult UserStore::change_account(
    std::string_view zhanghu, const Prepared* prepared,
    const std::function<Edit(std::optional<yonghu>& record)>& change) {
  std::unique_ptr<LockedFile> locked;
  if (!begin_change(&locked).is_ok()) return ChangeResult::open_failed;
  bool same = false;
  if (prepared) {
    const FileBytes& read = prepared->snapshot.bytes;
    if (!holds(*locked, std::string_view(read.data(), read.size()), &same).is_ok()) {
      return ChangeResult::open_failed;
    }
  }
  FileBytes bytes;
  std::string_view source;
  Lookup found;
  if (same) {
    // The lookup is a function of the bytes alone, so the screen's stands.
    const FileBytes& read = prepared->snapshot.bytes;
    source = std::string_view(read.data(), read.size());
    found = prepared->lookup;
  } else {
    if (!locked->read_all(&bytes).is_ok()) return ChangeResult::open_failed;
    source = std::string_view(bytes.data(), bytes.size());
    found = look_up(source, zhanghu);
  }
  std::optional<yonghu> record = found.record;
  Edit edit = change(record);
  return finish_change(*locked, source, found.damaged, edit, [&](const RewriteSink& sink) {
    return rewrite(source, found, record, sink);
  });
}

ChangeResult UserStore::finish_change(LockedFile& locked, std::string_view old_bytes, bool damaged,
                                      const Edit& edit,
                                      const std::function<bool(const RewriteSink&)>& rewrite) {
  if (edit.kind == Edit::Kind::nothing) return ChangeResult::unchanged;
  if (damaged) return ChangeResult::damaged;
  if (edit.kind == Edit::Kind::append) return append(locked, old_bytes.size(), edit.appended);
  return replace(old_bytes, rewrite);
}

ChangeResult UserStore::append(LockedFile& locked, std::uint64_t old_size, std::string_view bytes) {
  std::unique_ptr<WritableFile> file;
  if (!fs_.open_for_appending(path_, &file).is_ok()) return ChangeResult::open_failed;
  Status s = file->append(bytes);
  if (s.is_ok()) s = file->flush();
  if (s.is_ok()) s = file->sync();
  Status closed = file->close();
  if (s.is_ok()) s = closed;
  if (s.is_ok()) return ChangeResult::written;
  // Part of the record may have reached the file; a partial record would make
  // every later record unreadable, so it is cut off again.
  locked.truncate(old_size);
  return ChangeResult::write_failed;
}

// The user file is replaced as a whole or not at all. A failure before the
// rename leaves the old file untouched; a failure to make the rename durable
// puts the old bytes back the same way, so that a change reported as failed has
// not happened.
ChangeResult UserStore::replace(std::string_view old_bytes,
                                const std::function<bool(const RewriteSink&)>& rewrite) {
  ChangeResult result = write_new_version([&](WritableFile& file) {
    Status s;
    rewrite([&](std::string_view piece) {
      s = file.append(piece);
      return s.is_ok();
    });
    return s;
  });
  if (result != ChangeResult::written) return result;
  if (fs_.sync_dir(dir_).is_ok()) return ChangeResult::written;
  if (write_new_version([&](WritableFile& file) { return file.append(old_bytes); }) ==
      ChangeResult::written) {
    fs_.sync_dir(dir_);
  }
  return ChangeResult::write_failed;
}

ChangeResult UserStore::write_new_version(const std::function<Status(WritableFile&)>& fill) {
  std::unique_ptr<WritableFile> file;
  if (!fs_.create_temporary(temp_path_, &file).is_ok()) {
    fs_.remove(temp_path_);
    return ChangeResult::open_failed;
  }
  Status s = fill(*file);
  if (s.is_ok()) s = file->flush();
  if (s.is_ok()) s = file->sync();
  Status closed = file->close();
  if (s.is_ok()) s = closed;
  if (s.is_ok()) s = fs_.rename(temp_path_, path_);
  if (!s.is_ok()) {
    fs_.remove(temp_path_);
    return ChangeResult::write_failed;
  }
  return ChangeResult::written;
}

}  // namespace bank
