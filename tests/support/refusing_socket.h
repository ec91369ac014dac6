// SPDX-License-Identifier: MIT
// A Unix socket where a PostgreSQL server's would be, bound but not
// listening: a connection to it is refused, as where the server is not
// running, without a server to stop.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace bank::testing {

class RefusingSocket {
 public:
  // The socket of port 5432 in `dir`.
  explicit RefusingSocket(const std::string& dir) : path_(dir + "/.s.PGSQL.5432") {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && path_.size() < sizeof address.sun_path &&
             ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RefusingSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingSocket(const RefusingSocket&) = delete;
  RefusingSocket& operator=(const RefusingSocket&) = delete;

  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace bank::testing
