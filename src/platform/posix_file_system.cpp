// SPDX-License-Identifier: MIT
// The real file system: POSIX calls, errno turned into a Status in one place.
// Names go to the kernel in the console's encoding; causes name them as given.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/console_encoding.h"
#include "platform/file_identity.h"
#include "platform/file_system.h"
#include "platform/interrupt.h"

namespace bank {

const char* fs_op_name(FsOp op) {
  switch (op) {
    case FsOp::open_read:
      return "open_read";
    case FsOp::read:
      return "read";
    case FsOp::close_read:
      return "close_read";
    case FsOp::identify:
      return "identify";
    case FsOp::open_append:
      return "open_append";
    case FsOp::lock:
      return "lock";
    case FsOp::create_temp:
      return "create_temp";
    case FsOp::write:
      return "write";
    case FsOp::sync:
      return "sync";
    case FsOp::close:
      return "close";
    case FsOp::set_owner:
      return "set_owner";
    case FsOp::stat:
      return "stat";
    case FsOp::rename:
      return "rename";
    case FsOp::sync_dir:
      return "sync_dir";
    case FsOp::remove:
      return "remove";
  }
  return "?";
}

namespace {

Status posix_error(const std::string& path, int error) {
  std::string what = path + ": " + std::strerror(error);
  if (error == ENOENT) return Status::not_found(what);
  if (error == EEXIST) return Status::exists(what);
  return Status::io_error(what);
}

// `status`, a cause that begins with the kernel's name of a file, as it begins
// with the name the program gave.
Status shown_as(Status status, const std::string& kernel, const std::string& name) {
  if (status.is_ok() || kernel == name || status.message().compare(0, kernel.size(), kernel) != 0) {
    return status;
  }
  std::string what = name + status.message().substr(kernel.size());
  switch (status.code()) {
    case Status::Code::not_found:
      return Status::not_found(what);
    case Status::Code::exists:
      return Status::exists(what);
    default:
      return Status::io_error(what);
  }
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens a regular file and nothing else, without blocking (a FIFO would block
// the open until a writer came); blocking comes back once it is a plain file.
Status open_regular(const std::string& path, int flags, int* fd_out) {
  int fd = open_retrying(path.c_str(), flags | O_NONBLOCK, 0600);
  if (fd < 0) return posix_error(path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    return posix_error(path, error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return posix_error(path, EISDIR);
    return Status::io_error(path + ": Not a regular file");
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    int error = errno;
    ::close(fd);
    return posix_error(path, error);
  }
  *fd_out = fd;
  return Status::ok();
}

Status read_at(int fd, const std::string& path, std::uint64_t offset, char* buffer,
               std::size_t size, std::size_t* got) {
  ssize_t n;
  do n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
  while (n < 0 && errno == EINTR);
  if (n < 0) return posix_error(path, errno);
  *got = static_cast<std::size_t>(n);
  return Status::ok();
}

// Closes *fd once; a second close is no error. On Linux the descriptor is gone
// after close even when it reports EINTR, so it is never retried.
Status close_once(int* fd, const std::string& path) {
  if (*fd < 0) return Status::ok();
  int closing = *fd;
  *fd = -1;
  if (::close(closing) != 0) return posix_error(path, errno);
  return Status::ok();
}

Status write_all(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return posix_error(path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::ok();
}

// The directory part of a path, for resolving a link's relative target.
std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash + 1);
}

Status read_link(const std::string& link, std::string* out) {
  std::vector<char> target(256);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return posix_error(link, errno);
    // A target that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(n) < target.size()) {
      out->assign(target.data(), static_cast<std::size_t>(n));
      return Status::ok();
    }
    target.resize(target.size() * 2);
  }
}

// The name the symbolic links from `path` end at: only where the kernel cannot
// name a file it opened, and checked against the open file.
Status resolve_links(const std::string& path, std::string* out) {
  std::string name = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *out = name;
      return Status::ok();
    }
    std::string link;
    Status s = read_link(name, &link);
    if (!s.is_ok()) return s;
    name = !link.empty() && link[0] == '/' ? link : directory_of(name) + link;
  }
  return posix_error(path, ELOOP);
}

// Whether `name` is itself, not through a link, the file `opened` describes.
bool names(const std::string& name, const struct stat& opened) {
  struct stat st;
  return ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == opened.st_dev &&
         st.st_ino == opened.st_ino;
}

// The name of the file the kernel opened at `fd` from `path`: the path where it
// is no link, else /proc/self/fd/N, else the end of its links. Empty where none
// names that file now (it was renamed or removed right after the open).
std::string name_of_opened(const std::string& path, int fd, const struct stat& opened) {
  if (names(path, opened)) return path;
  std::string name;
  if (read_link("/proc/self/fd/" + std::to_string(fd), &name).is_ok() && names(name, opened)) {
    return name;
  }
  if (resolve_links(path, &name).is_ok() && names(name, opened)) return name;
  return "";
}

// Anyone who may read the file can take its lock, so the wait is bounded, as the
// system's password tools bound theirs (docs/RELIABILITY.md, "Locked").
constexpr std::chrono::seconds kLockWaitLimit{15};

// Polls without blocking, pausing up to 20 ms between tries: a blocking flock
// could be bounded only by a signal, process-wide state that a library must not
// take. `waiting` is told once, after a second.
Status take_lock(int fd, const std::string& path, const std::function<void()>& waiting) {
  using std::chrono::steady_clock;
  const auto began = steady_clock::now();
  auto pause = std::chrono::milliseconds(1);
  bool told = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Status::ok();
    if (errno != EWOULDBLOCK && errno != EINTR) return posix_error(path, errno);
    const auto waited = steady_clock::now() - began;
    if (waited >= kLockWaitLimit) return Status::io_error(path + ": locked by another program");
    if (waited >= std::chrono::seconds(1) && !told) {
      told = true;
      if (waiting) waiting();
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(2 * pause, std::chrono::milliseconds(20));
  }
}

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixReadableFile() override { close(); }

  Status read(std::uint64_t offset, char* buffer, std::size_t size, std::size_t* got) override {
    return read_at(fd_, path_, offset, buffer, size, got);
  }

  Status close() override { return close_once(&fd_, path_); }

  Status identify(FileIdentity* out) override {
    if (!identity_of(fd_, out)) return posix_error(path_, errno);
    return Status::ok();
  }

 private:
  std::string path_;
  int fd_;
};

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

class PosixLockedFile final : public LockedFile {
 public:
  // `path` as the program names it, `kernel` as the kernel does.
  PosixLockedFile(std::string path, std::string kernel, int fd, const struct stat& locked)
      : path_(std::move(path)),
        kernel_(std::move(kernel)),
        fd_(fd),
        owner_{locked.st_uid, locked.st_gid, static_cast<std::uint32_t>(locked.st_mode & 07777)},
        locked_(locked) {}
  // Closing the descriptor releases the lock; nothing was written through it
  // that a failed close could lose.
  ~PosixLockedFile() override { ::close(fd_); }

  const std::string& path() const override { return path_; }
  FileOwner owner() const override { return owner_; }
  std::uint64_t size() const override { return static_cast<std::uint64_t>(locked_.st_size); }

  Status read(std::uint64_t offset, char* buffer, std::size_t size, std::size_t* got) override {
    return read_at(fd_, path_, offset, buffer, size, got);
  }

  Status check_unchanged() override {
    struct stat now, named;
    if (::fstat(fd_, &now) != 0) return posix_error(path_, errno);
    if (::lstat(kernel_.c_str(), &named) != 0) return posix_error(path_, errno);
    if (now.st_size != locked_.st_size || !same_time(now.st_mtim, locked_.st_mtim) ||
        !same_time(now.st_ctim, locked_.st_ctim) || named.st_dev != locked_.st_dev ||
        named.st_ino != locked_.st_ino) {
      return Status::io_error(path_ + ": changed by another program during the change");
    }
    return Status::ok();
  }

  Status look_again() override {
    struct stat now;
    if (::fstat(fd_, &now) != 0) return posix_error(path_, errno);
    locked_ = now;
    owner_ = {now.st_uid, now.st_gid, static_cast<std::uint32_t>(now.st_mode & 07777)};
    return Status::ok();
  }

 private:
  std::string path_;
  std::string kernel_;
  int fd_;
  FileOwner owner_;
  struct stat locked_;
};

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixWritableFile() override { close(); }

  Status append(std::string_view data) override { return write_all(fd_, path_, data); }

  Status set_owner(const FileOwner& owner) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return posix_error(path_, errno);
    // Only root may give a file away; anyone else keeps it, with the file's group
    // (they must be a member) and mode, so the group's members keep access.
    if ((st.st_uid != owner.uid || st.st_gid != owner.gid) &&
        ::fchown(fd_, owner.uid, owner.gid) != 0 &&
        (errno != EPERM ||
         (st.st_gid != owner.gid && ::fchown(fd_, static_cast<uid_t>(-1), owner.gid) != 0))) {
      return posix_error(path_, errno);
    }
    if (::fchmod(fd_, static_cast<mode_t>(owner.mode & 07777)) != 0) {
      return posix_error(path_, errno);
    }
    return Status::ok();
  }

  Status sync() override {
    if (::fsync(fd_) != 0) return posix_error(path_, errno);
    return Status::ok();
  }

  Status close() override { return close_once(&fd_, path_); }

 private:
  std::string path_;
  int fd_;
};

class PosixFileSystem final : public FileSystem {
  // How often the user file may be found under no name right after it was
  // opened before the lock gives up.
  static constexpr int kNamingTries = 8;

 public:
  explicit PosixFileSystem(ConsoleEncoding names) : names_(names) {}

  Status open_for_reading(const std::string& path, std::unique_ptr<ReadableFile>* out) override {
    std::string kernel;
    Status s = kernel_name(path, &kernel);
    int fd;
    if (s.is_ok()) s = shown_as(open_regular(kernel, O_RDONLY, &fd), kernel, path);
    if (!s.is_ok()) return s;
    *out = std::make_unique<PosixReadableFile>(path, fd);
    return Status::ok();
  }

  Status open_for_appending(const std::string& path, std::unique_ptr<WritableFile>* out) override {
    std::string kernel;
    Status s = kernel_name(path, &kernel);
    int fd;
    if (s.is_ok()) {
      s = shown_as(open_regular(kernel, O_WRONLY | O_APPEND | O_CREAT, &fd), kernel, path);
    }
    if (!s.is_ok()) return s;
    *out = std::make_unique<PosixWritableFile>(path, fd);
    return Status::ok();
  }

  Status lock(const std::string& path, Create create, const std::function<void()>& waiting,
              std::unique_ptr<LockedFile>* out) override {
    std::string kernel;
    Status s = kernel_name(path, &kernel);
    if (!s.is_ok()) return s;
    for (int unnamed = 0;;) {
      // The kernel follows the links, so its protections hold (a link in a
      // sticky directory, fs.protected_symlinks); a dangling link's file is
      // what Create::yes creates.
      int fd;
      s = open_regular(kernel, O_RDWR | (create == Create::yes ? O_CREAT : 0), &fd);
      if (!s.is_ok()) return shown_as(s, kernel, path);
      struct stat opened;
      std::string name;
      if (::fstat(fd, &opened) == 0) name = name_of_opened(kernel, fd, opened);
      if (name.empty()) {
        // Moved between the open and the look at its name: opened again.
        ::close(fd);
        if (++unnamed == kNamingTries) return Status::io_error(path + ": cannot tell its name");
        continue;
      }
      // The new version is made beside this name and renamed over it.
      std::optional<std::string> shown = name_from_console(name, names_);
      if (!shown) {
        ::close(fd);
        return Status::io_error(path + ": names a file whose name has no form in UTF-8");
      }
      s = take_lock(fd, name, waiting);
      if (!s.is_ok()) {
        ::close(fd);
        return shown_as(s, name, *shown);
      }
      // While we waited, the holder may have renamed a new file over the name;
      // our lock is then on a file nobody else will look at.
      struct stat held;
      if (::fstat(fd, &held) == 0 && names(name, held)) {
        *out = std::make_unique<PosixLockedFile>(*shown, name, fd, held);
        return Status::ok();
      }
      ::close(fd);
    }
  }

  Status create_temporary(const std::string& path, std::unique_ptr<WritableFile>* out) override {
    std::string kernel;
    Status s = kernel_name(path, &kernel);
    if (!s.is_ok()) return s;
    int fd = open_retrying(kernel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return posix_error(path, errno);
    // The umask may have taken bits away; until it is given the mode of the
    // file it replaces, the new file is its owner's alone.
    if (::fchmod(fd, 0600) != 0) {
      int error = errno;
      ::close(fd);
      ::unlink(kernel.c_str());
      return posix_error(path, error);
    }
    *out = std::make_unique<PosixWritableFile>(path, fd);
    return Status::ok();
  }

  Status rename(const std::string& from, const std::string& to) override {
    std::string kernel_from, kernel_to;
    Status s = kernel_name(from, &kernel_from);
    if (s.is_ok()) s = kernel_name(to, &kernel_to);
    if (!s.is_ok()) return s;
    if (::rename(kernel_from.c_str(), kernel_to.c_str()) != 0) return posix_error(from, errno);
    return Status::ok();
  }

  Status sync_dir(const std::string& dir) override {
    std::string kernel;
    Status s = kernel_name(dir, &kernel);
    if (!s.is_ok()) return s;
    int fd = open_retrying(kernel.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return posix_error(dir, errno);
    int r = ::fsync(fd);
    int error = errno;
    ::close(fd);
    if (r != 0) return posix_error(dir, error);
    return Status::ok();
  }

  Status remove(const std::string& path) override {
    std::string kernel;
    Status s = kernel_name(path, &kernel);
    if (!s.is_ok()) return s;
    if (::unlink(kernel.c_str()) != 0 && errno != ENOENT) return posix_error(path, errno);
    return Status::ok();
  }

  void remove_on_interrupt(const std::string& path) override {
    // A name with no form for the kernel is never made: nothing to remove.
    std::string kernel;
    remove_file_on_signal(kernel_name(path, &kernel).is_ok() ? kernel : std::string());
  }
  void keep_on_interrupt() override { keep_file_on_signal(); }

 private:
  Status kernel_name(const std::string& path, std::string* out) const {
    std::optional<std::string> kernel = name_to_console(path, names_);
    if (!kernel) return Status::io_error(path + ": has no name in the console's encoding");
    *out = std::move(*kernel);
    return Status::ok();
  }

  const ConsoleEncoding names_;
};

}  // namespace

FileSystem& real_file_system(ConsoleEncoding names) {
  static PosixFileSystem utf8(ConsoleEncoding::utf8);
  static PosixFileSystem gbk(ConsoleEncoding::gbk);
  return names == ConsoleEncoding::gbk ? gbk : utf8;
}

FileSystem& real_file_system() { return real_file_system(ConsoleEncoding::utf8); }

}  // namespace bank
