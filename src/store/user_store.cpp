#include "store/user_store.h"

namespace bank {

UserStore::UserStore(FileSystem& fs, std::string path)
    : fs_(fs), path_(std::move(path)), temp_path_(path_ + ".tmp") {
  std::size_t slash = path_.rfind('/');
  dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
}

UserStore::Loaded UserStore::load() {
  Loaded loaded;
  std::unique_ptr<ReadableFile> file;
  if (!fs_.open_for_reading(path_, &file).is_ok()) return loaded;
  std::string bytes;
  if (!file->read_all(&bytes).is_ok()) return loaded;
  file->close();  // Nothing was written through it, so its result says nothing.
  loaded.table = parse_user_file(std::move(bytes));
  loaded.opened = true;
  return loaded;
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

ChangeResult UserStore::save(const std::function<Edit(yonghubiao&)>& change) {
  std::unique_ptr<LockedFile> locked;
  if (!fs_.lock(path_, &locked).is_ok()) return ChangeResult::open_failed;
  // Only the holder of the lock writes the temporary file, so one found now was
  // left by a copy of the program that was killed while it wrote.
  fs_.remove(temp_path_);
  std::string bytes;
  if (!locked->read_all(&bytes).is_ok()) return ChangeResult::open_failed;
  const std::uint64_t old_size = bytes.size();
  yonghubiao table = parse_user_file(std::move(bytes));
  Edit edit = change(table);
  if (edit.kind == Edit::Kind::nothing) return ChangeResult::unchanged;
  if (table.damaged) return ChangeResult::damaged;
  if (edit.kind == Edit::Kind::append) return append(*locked, old_size, edit.appended);
  return replace(table.source(), table);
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
ChangeResult UserStore::replace(std::string_view old_bytes, const yonghubiao& table) {
  ChangeResult result = write_new_version([&](WritableFile& file) {
    std::string chunk;
    for (const yonghu& record : table.records) {
      append_rewrite_line(&chunk, record);
      if (chunk.size() >= (1 << 16)) {
        Status appended = file.append(chunk);
        if (!appended.is_ok()) return appended;
        chunk.clear();
      }
    }
    return file.append(chunk);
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
