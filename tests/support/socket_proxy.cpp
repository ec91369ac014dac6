// SPDX-License-Identifier: MIT
#include "support/socket_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace bank::testing {
namespace {

constexpr const char* kSocket = "/.s.PGSQL.5432";
constexpr int kTick = 20;  // ms: how often a waiting thread looks whether to stop

sockaddr_un address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Follows the server's messages (a type byte, then a length that counts
// itself and the body) up to the end of the first ReadyForQuery ('Z').
class FirstReady {
 public:
  bool seen() const { return seen_; }
  // How many of `size` bytes come up to the end of the first ReadyForQuery:
  // all of them where it has not ended yet, or had before.
  std::size_t scan(const char* data, std::size_t size) {
    std::size_t at = 0;
    while (!seen_ && at < size) {
      if (header_size_ < 5) {
        header_[header_size_++] = static_cast<unsigned char>(data[at++]);
        if (header_size_ == 5) {
          body_left_ = (std::uint32_t{header_[1]} << 24 | std::uint32_t{header_[2]} << 16 |
                        std::uint32_t{header_[3]} << 8 | header_[4]) -
                       4;
        }
      } else {
        const std::size_t take = std::min<std::size_t>(body_left_, size - at);
        at += take;
        body_left_ -= static_cast<std::uint32_t>(take);
      }
      if (header_size_ == 5 && body_left_ == 0) {
        seen_ = header_[0] == 'Z';
        header_size_ = 0;
      }
    }
    return seen_ ? at : size;
  }

 private:
  unsigned char header_[5] = {};
  std::size_t header_size_ = 0;
  std::uint32_t body_left_ = 0;
  bool seen_ = false;
};

// Whether the client's first packet, which libpq sends as soon as it has
// connected, is a CancelRequest: 16 bytes, the code 80877102.
bool is_cancel_request(int client) {
  unsigned char head[8];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, kTick) <= 0) continue;
    ssize_t n = ::recv(client, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return false;
    if (n < static_cast<ssize_t>(sizeof head)) continue;
    auto word = [&](int at) {
      return std::uint32_t{head[at]} << 24 | std::uint32_t{head[at + 1]} << 16 |
             std::uint32_t{head[at + 2]} << 8 | head[at + 3];
    };
    return word(0) == 16 && word(4) == 80877102;
  }
  return false;
}

}  // namespace

SocketProxy::SocketProxy(const std::string& dir, const std::string& server_dir)
    : server_path_(server_dir + kSocket) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = address(dir + kSocket);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("cannot listen at " + dir + kSocket + ": " + std::strerror(errno));
  }
  listening_ = std::thread([this] { listen_loop(); });
}

void SocketProxy::cut_at_next_commit(Cut cut) {
  cut_made_ = false;
  cut_ = static_cast<int>(cut);
}

SocketProxy::~SocketProxy() {
  stop_ = true;
  listening_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::thread& t : connections_) t.join();
  ::close(listener_);
}

void SocketProxy::listen_loop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kTick) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    if (is_cancel_request(client)) ++cancel_requests_;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, client] { pass(client); });
  }
}

void SocketProxy::pass(int client) {
  const auto admitted = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms_);
  while (!stop_ && std::chrono::steady_clock::now() < admitted) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kTick));
  }
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = address(server_path_);
  if (stop_ || server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  FirstReady ready;
  char buffer[8192];
  bool client_spoke_last = false;
  while (!stop_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, kTick) <= 0) continue;
    const bool silent = muted_ && ready.seen();
    if (fds[0].revents) {
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      if (ready.seen() && !client_spoke_last) ++round_trips_;
      client_spoke_last = true;
      const std::string_view sent(buffer, static_cast<std::size_t>(n));
      static constexpr std::string_view kCommit("COMMIT\0", 7);
      if (cut_ >= 0 && sent.find(kCommit) != std::string_view::npos) {
        const Cut cut = static_cast<Cut>(cut_.exchange(-1));
        if (cut == Cut::after_commit_answered && write_all(server, buffer, sent.size())) {
          // The server's answers up to the COMMIT's ReadyForQuery, dropped.
          FirstReady answered;
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!answered.seen() && std::chrono::steady_clock::now() < until) {
            pollfd p{server, POLLIN, 0};
            if (::poll(&p, 1, kTick) <= 0) continue;
            ssize_t got = ::read(server, buffer, sizeof buffer);
            if (got <= 0) break;
            answered.scan(buffer, static_cast<std::size_t>(got));
          }
        }
        cut_made_ = true;
        break;
      }
      if (!silent && !write_all(server, buffer, static_cast<std::size_t>(n))) break;
    }
    if (fds[1].revents) {
      ssize_t n = ::read(server, buffer, sizeof buffer);
      if (n <= 0) break;
      client_spoke_last = false;
      std::size_t through = static_cast<std::size_t>(n);
      if (silent) {
        through = 0;
      } else if (!ready.seen()) {
        // Muted, only the startup's answer gets through, up to its end.
        const std::size_t startup = ready.scan(buffer, through);
        if (muted_) through = startup;
      }
      if (!write_all(client, buffer, through)) break;
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace bank::testing
