// SPDX-License-Identifier: MIT
// The floor of a rewrite of the user file: the least that a program in user
// space does to replace a file by a new version with the same bytes, with no
// parsing at all. It reads the file in pieces of 256 KiB (the store's window),
// writes each to a new file beside it, fsyncs that file and renames it over
// the old one. The sessions are timed against it as whole processes.
//
//   floor PATH
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "floor: %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const std::string temp = path + ".tmp";
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(path);
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return fail(temp);
  std::vector<char> piece(std::size_t{256} << 10);
  for (;;) {
    ssize_t got = ::read(in, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(path);
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t n = ::write(out, piece.data() + done, static_cast<std::size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(temp);
      done += n;
    }
  }
  if (::fsync(out) != 0) return fail(temp);
  if (::close(out) != 0) return fail(temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(temp);
  ::close(in);
  return 0;
}
