// The real file system: POSIX calls, with errno turned into a Status in one place.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    case FsOp::open_append:
      return "open_append";
    case FsOp::lock:
      return "lock";
    case FsOp::create_temp:
      return "create_temp";
    case FsOp::write:
      return "write";
    case FsOp::flush:
      return "flush";
    case FsOp::sync:
      return "sync";
    case FsOp::close:
      return "close";
    case FsOp::rename:
      return "rename";
    case FsOp::sync_dir:
      return "sync_dir";
  }
  return "?";
}

namespace {

Status posix_error(const std::string& context, int error) {
  std::string what = context + ": " + std::strerror(error);
  if (error == ENOENT) return Status::not_found(what);
  return Status::io_error(what);
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

Status read_fd(int fd, const std::string& path, FileBytes* out) {
  out->clear();
  struct stat st;
  if (::fstat(fd, &st) != 0) return posix_error(path, errno);
  // Room for the whole file and one byte more, so that the read which finds
  // the end needs no second allocation; the loop still copes with a file that
  // grows or shrinks while it is read.
  out->resize(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == out->size()) out->resize(out->size() * 2);
    ssize_t n = ::pread(fd, out->data() + used, out->size() - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      out->clear();
      return posix_error(path, error);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out->resize(used);
  return Status::ok();
}

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixReadableFile() override { close(); }

  Status read_all(FileBytes* out) override { return read_fd(fd_, path_, out); }

  Status close() override {
    if (fd_ < 0) return Status::ok();
    int fd = fd_;
    fd_ = -1;
    // On Linux the descriptor is gone after close even when it reports EINTR,
    // so it is never retried.
    if (::close(fd) != 0) return posix_error(path_, errno);
    return Status::ok();
  }

 private:
  std::string path_;
  int fd_;
};

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixWritableFile() override { close(); }

  Status append(std::string_view data) override {
    if (buffer_.size() + data.size() <= kBufferSize) {
      buffer_.append(data);
      return Status::ok();
    }
    Status s = flush();
    if (!s.is_ok()) return s;
    if (data.size() <= kBufferSize) {
      buffer_.append(data);
      return Status::ok();
    }
    return write_all(data);
  }

  Status flush() override {
    Status s = write_all(buffer_);
    buffer_.clear();
    return s;
  }

  Status sync() override {
    Status s = flush();
    if (!s.is_ok()) return s;
    if (::fsync(fd_) != 0) return posix_error(path_, errno);
    return Status::ok();
  }

  // The first error wins: a failed flush is reported even though the close
  // that follows it succeeds.
  Status close() override {
    if (fd_ < 0) return Status::ok();
    Status s = flush();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && s.is_ok()) s = posix_error(path_, errno);
    return s;
  }

 private:
  static constexpr std::size_t kBufferSize = 1 << 16;

  Status write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return posix_error(path_, errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Status::ok();
  }

  std::string path_;
  int fd_;
  std::string buffer_;
};

class PosixLockedFile final : public LockedFile {
 public:
  PosixLockedFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  // Closing the descriptor releases the lock; nothing was written through it
  // that a failed close could lose.
  ~PosixLockedFile() override { ::close(fd_); }

  Status read_all(FileBytes* out) override { return read_fd(fd_, path_, out); }

  Status read_at(std::uint64_t offset, char* buffer, std::size_t size, std::size_t* got) override {
    ssize_t n;
    do n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    if (n < 0) return posix_error(path_, errno);
    *got = static_cast<std::size_t>(n);
    return Status::ok();
  }

  Status truncate(std::uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return posix_error(path_, errno);
    if (::fsync(fd_) != 0) return posix_error(path_, errno);
    return Status::ok();
  }

 private:
  std::string path_;
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Status open_for_reading(const std::string& path, std::unique_ptr<ReadableFile>* out) override {
    int fd = open_retrying(path.c_str(), O_RDONLY);
    if (fd < 0) return posix_error(path, errno);
    *out = std::make_unique<PosixReadableFile>(path, fd);
    return Status::ok();
  }

  Status open_for_appending(const std::string& path, std::unique_ptr<WritableFile>* out) override {
    int fd = open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0) return posix_error(path, errno);
    *out = std::make_unique<PosixWritableFile>(path, fd);
    return Status::ok();
  }

  Status create_temporary(const std::string& path, std::unique_ptr<WritableFile>* out) override {
    int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return posix_error(path, errno);
    // The umask may have taken bits away; the file holds password hashes and
    // must end up exactly owner read and write, whatever an earlier file had.
    if (::fchmod(fd, 0600) != 0) {
      int error = errno;
      ::close(fd);
      return posix_error(path, error);
    }
    *out = std::make_unique<PosixWritableFile>(path, fd);
    return Status::ok();
  }

  Status lock(const std::string& path, std::unique_ptr<LockedFile>* out) override {
    for (;;) {
      int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0) return posix_error(path, errno);
      int r;
      do r = ::flock(fd, LOCK_EX);
      while (r != 0 && errno == EINTR);
      if (r != 0) {
        int error = errno;
        ::close(fd);
        return posix_error(path, error);
      }
      // While we waited, the holder may have renamed a new file over the path;
      // our lock is then on a file nobody else will look at.
      struct stat held, named;
      if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        *out = std::make_unique<PosixLockedFile>(path, fd);
        return Status::ok();
      }
      ::close(fd);
    }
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
