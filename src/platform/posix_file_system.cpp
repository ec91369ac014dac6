// The real file system: POSIX calls, with errno turned into a Status in one place.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file_identity.h"
#include "platform/file_system.h"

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

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens a regular file and nothing else. The open itself must not wait: a FIFO
// would block it until a writer came, so it is made without blocking, and
// blocking is turned back on once the file is known to be a plain file.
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

// Follows symbolic links from `path` to the name of what they end at, which may
// be missing. As many links as the kernel itself follows.
Status resolve_links(const std::string& path, std::string* out) {
  std::string name = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0) {
      if (errno != ENOENT) return posix_error(name, errno);
      *out = name;
      return Status::ok();
    }
    if (!S_ISLNK(st.st_mode)) {
      *out = name;
      return Status::ok();
    }
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(name.c_str(), target.data(), target.size());
    if (n < 0) return posix_error(name, errno);
    // A link that grew between lstat and readlink is read again.
    if (static_cast<std::size_t>(n) == target.size()) continue;
    std::string link(target.data(), static_cast<std::size_t>(n));
    name = !link.empty() && link[0] == '/' ? link : directory_of(name) + link;
  }
  return posix_error(path, ELOOP);
}

volatile sig_atomic_t lock_alarm_rang = 0;
void on_lock_alarm(int) { lock_alarm_rang = 1; }

// Takes the exclusive lock of `fd`, blocking. Another copy may hold it for
// long (one that is stopped, say), so after a second `waiting` is told once.
// An alarm that repeats every second interrupts the wait, also if its first
// ring came just before the wait began.
int take_lock(int fd, const std::function<void()>& waiting) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  if (errno != EWOULDBLOCK && errno != EINTR) return -1;
  struct sigaction ring = {};
  ring.sa_handler = on_lock_alarm;
  sigemptyset(&ring.sa_mask);
  struct sigaction previous;
  ::sigaction(SIGALRM, &ring, &previous);
  struct itimerval every_second = {{1, 0}, {1, 0}};
  struct itimerval previous_timer;
  lock_alarm_rang = 0;
  ::setitimer(ITIMER_REAL, &every_second, &previous_timer);
  bool told = false;
  int r;
  for (;;) {
    r = ::flock(fd, LOCK_EX);
    if (r == 0 || errno != EINTR) break;
    if (lock_alarm_rang && !told) {
      told = true;
      if (waiting) waiting();
    }
  }
  int error = errno;
  ::setitimer(ITIMER_REAL, &previous_timer, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  errno = error;
  return r;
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
  PosixLockedFile(std::string path, int fd, const struct stat& locked)
      : path_(std::move(path)),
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
    if (::lstat(path_.c_str(), &named) != 0) return posix_error(path_, errno);
    if (now.st_size != locked_.st_size || !same_time(now.st_mtim, locked_.st_mtim) ||
        !same_time(now.st_ctim, locked_.st_ctim) || named.st_dev != locked_.st_dev ||
        named.st_ino != locked_.st_ino) {
      return Status::io_error(path_ + ": changed by another program during the change");
    }
    return Status::ok();
  }

 private:
  std::string path_;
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
    // Only root may give a file away. Anyone else keeps the file's group, of
    // which it must be a member, and makes the new version its own: with the
    // group and mode kept, the group's members keep their access.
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
 public:
  Status open_for_reading(const std::string& path, std::unique_ptr<ReadableFile>* out) override {
    int fd;
    Status s = open_regular(path, O_RDONLY, &fd);
    if (!s.is_ok()) return s;
    *out = std::make_unique<PosixReadableFile>(path, fd);
    return Status::ok();
  }

  Status open_for_appending(const std::string& path, std::unique_ptr<WritableFile>* out) override {
    int fd;
    Status s = open_regular(path, O_WRONLY | O_APPEND | O_CREAT, &fd);
    if (!s.is_ok()) return s;
    *out = std::make_unique<PosixWritableFile>(path, fd);
    return Status::ok();
  }

  Status lock(const std::string& path, Create create, const std::function<void()>& waiting,
              std::unique_ptr<LockedFile>* out) override {
    std::string target;
    Status s = resolve_links(path, &target);
    if (!s.is_ok()) return s;
    for (;;) {
      int fd;
      s = open_regular(target, O_RDWR | O_NOFOLLOW | (create == Create::yes ? O_CREAT : 0), &fd);
      if (!s.is_ok()) return s;
      if (take_lock(fd, waiting) != 0) {
        int error = errno;
        ::close(fd);
        return posix_error(target, error);
      }
      // While we waited, the holder may have renamed a new file over the name;
      // our lock is then on a file nobody else will look at.
      struct stat held, named;
      if (::fstat(fd, &held) == 0 && ::lstat(target.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        *out = std::make_unique<PosixLockedFile>(target, fd, held);
        return Status::ok();
      }
      ::close(fd);
    }
  }

  Status create_temporary(const std::string& path, std::unique_ptr<WritableFile>* out) override {
    int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return posix_error(path, errno);
    // The umask may have taken bits away; until it is given the mode of the
    // file it replaces, the new file is its owner's alone.
    if (::fchmod(fd, 0600) != 0) {
      int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return posix_error(path, error);
    }
    *out = std::make_unique<PosixWritableFile>(path, fd);
    return Status::ok();
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return posix_error(from, errno);
    return Status::ok();
  }

  Status sync_dir(const std::string& dir) override {
    int fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return posix_error(dir, errno);
    int r = ::fsync(fd);
    int error = errno;
    ::close(fd);
    if (r != 0) return posix_error(dir, error);
    return Status::ok();
  }

  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return posix_error(path, errno);
    return Status::ok();
  }
};

}  // namespace

FileSystem& real_file_system() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace bank
