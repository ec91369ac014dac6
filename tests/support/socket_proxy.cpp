// SPDX-License-Identifier: MIT
#include "support/socket_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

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

// Messages as the protocol frames them: a type byte (none for the client's
// first, its startup packet), then a length that counts itself and the body.
// The size of the first message in `bytes`, or 0 where it has not all come
// yet.
std::size_t whole_message(const std::string& bytes, bool typed) {
  const std::size_t header = typed ? 5 : 4;
  if (bytes.size() < header) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + (typed ? 1 : 0);
  const std::size_t length =
      std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  const std::size_t size = length + (typed ? 1 : 0);
  return bytes.size() >= size ? size : 0;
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
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, client] { pass(client); });
  }
}

void SocketProxy::fault(At at, std::string text, std::function<void()> act) {
  std::lock_guard<std::mutex> lock(fault_mutex_);
  fault_at_ = at;
  fault_text_ = std::move(text);
  fault_act_ = std::move(act);
  struck_ = false;
}

void SocketProxy::pass(int client) {
  const auto admitted = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms_);
  while (!stop_ && (held_ || std::chrono::steady_clock::now() < admitted)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kTick));
  }
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = address(server_path_);
  if (!stop_ && server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    pass_messages(client, server);
  }
  if (server >= 0) ::close(server);
  ::close(client);
}

void SocketProxy::pass_messages(int client, int server) {
  std::string from_client, from_server;
  bool startup = true;    // the client's startup packet is still to pass
  bool ready = false;     // the server's first ReadyForQuery has passed
  bool at_sync = false;   // the fault strikes once the client's next Sync has passed
  bool withheld = false;  // the server's answers are held back for good
  auto strike = [this] {
    std::function<void()> act;
    {
      std::lock_guard<std::mutex> lock(fault_mutex_);
      act = std::move(fault_act_);
      fault_act_ = nullptr;
    }
    if (act) act();
    struck_ = true;
  };
  // Whether the fault waits for this statement at `at`.
  auto matches = [this](const std::string& message, At at) {
    std::lock_guard<std::mutex> lock(fault_mutex_);
    return fault_act_ && fault_at_ == at && message.find(fault_text_, 5) != std::string::npos;
  };
  auto is_answer = [this](const std::string& message) {
    std::lock_guard<std::mutex> lock(fault_mutex_);
    return fault_act_ && fault_at_ == At::at_answer && message[0] == 'C' &&
           message.compare(5, std::string::npos, fault_text_ + '\0') == 0;
  };
  char buffer[8192];
  while (!stop_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, kTick) <= 0) continue;
    // Muted, a connection that was let in passes nothing more either way.
    if (fds[0].revents) {
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) return;
      if (muted_ && ready) continue;
      from_client.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t size; (size = whole_message(from_client, !startup)) > 0;) {
        const std::string message = from_client.substr(0, size);
        from_client.erase(0, size);
        const bool statement = !startup && (message[0] == 'P' || message[0] == 'Q');
        startup = false;
        if (statement && matches(message, At::before_statement)) strike();
        if (statement && matches(message, At::after_statement)) at_sync = true;
        if (!write_all(server, message.data(), message.size())) return;
        // A simple query has no Sync of its own.
        if (at_sync && (message[0] == 'S' || message[0] == 'Q')) {
          at_sync = false;
          strike();
        }
      }
    }
    if (fds[1].revents) {
      ssize_t n = ::read(server, buffer, sizeof buffer);
      if (n <= 0) return;
      if (withheld || (muted_ && ready)) continue;
      from_server.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t size; (size = whole_message(from_server, true)) > 0;) {
        const std::string message = from_server.substr(0, size);
        from_server.erase(0, size);
        if (is_answer(message)) {
          withheld = true;
          strike();
          break;
        }
        if (!write_all(client, message.data(), message.size())) return;
        if (message[0] == 'Z') ready = true;
        if (muted_ && ready) break;
      }
    }
  }
}

}  // namespace bank::testing
