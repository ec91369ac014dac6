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
    : dir_(dir), server_dir_(server_dir), server_path_(server_dir + kSocket) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = address(dir + kSocket);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("cannot listen at " + dir + kSocket + ": " + std::strerror(errno));
  }
  listening_ = std::thread([this] { listen_loop(); });
}

std::string SocketProxy::through(std::string conninfo) const {
  const std::string host = "host=" + server_dir_;
  conninfo.replace(conninfo.find(host), host.size(), "host=" + dir_);
  return conninfo;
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
  bool client_spoke_last = false;
  while (!stop_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, kTick) <= 0) continue;
    // Muted, a connection that was let in passes nothing more either way.
    if (fds[0].revents) {
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) return;
      if (ready && !client_spoke_last) ++round_trips_;
      client_spoke_last = true;
      if (muted_ && ready) continue;
      const std::string_view sent(buffer, static_cast<std::size_t>(n));
      static constexpr std::string_view kCommit("COMMIT\0", 7);
      if (cut_ >= 0 && sent.find(kCommit) != std::string_view::npos) {
        const Cut cut = static_cast<Cut>(cut_.exchange(-1));
        if (cut == Cut::after_commit_answered &&
            write_all(server, from_client.data(), from_client.size()) &&
            write_all(server, buffer, sent.size())) {
          // The server's answers up to the COMMIT's ReadyForQuery, dropped.
          std::string answers;
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          bool answered = false;
          while (!answered && std::chrono::steady_clock::now() < until) {
            pollfd p{server, POLLIN, 0};
            if (::poll(&p, 1, kTick) <= 0) continue;
            ssize_t got = ::read(server, buffer, sizeof buffer);
            if (got <= 0) break;
            answers.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t size; !answered && (size = whole_message(answers, true)) > 0;) {
              answered = answers[0] == 'Z';
              answers.erase(0, size);
            }
          }
        }
        cut_made_ = true;
        return;
      }
      from_client.append(buffer, static_cast<std::size_t>(n));
      // What is to be passed on, in one write, as the client sent it; up to
      // a fault's step first.
      std::string out;
      for (std::size_t size; (size = whole_message(from_client, !startup)) > 0;) {
        const std::string message = from_client.substr(0, size);
        from_client.erase(0, size);
        const bool statement = !startup && (message[0] == 'P' || message[0] == 'Q');
        startup = false;
        if (statement && matches(message, At::before_statement)) {
          if (!write_all(server, out.data(), out.size())) return;
          out.clear();
          strike();
        }
        if (statement && matches(message, At::after_statement)) at_sync = true;
        out += message;
        // A simple query has no Sync of its own.
        if (at_sync && (message[0] == 'S' || message[0] == 'Q')) {
          at_sync = false;
          if (!write_all(server, out.data(), out.size())) return;
          out.clear();
          strike();
        }
      }
      if (!write_all(server, out.data(), out.size())) return;
    }
    if (fds[1].revents) {
      ssize_t n = ::read(server, buffer, sizeof buffer);
      if (n <= 0) return;
      client_spoke_last = false;
      if (withheld || (muted_ && ready)) continue;
      from_server.append(buffer, static_cast<std::size_t>(n));
      std::string out;
      for (std::size_t size; (size = whole_message(from_server, true)) > 0;) {
        const std::string message = from_server.substr(0, size);
        from_server.erase(0, size);
        if (is_answer(message)) {
          withheld = true;
          break;
        }
        out += message;
        if (message[0] == 'Z') ready = true;
        if (muted_ && ready) break;
      }
      if (!write_all(client, out.data(), out.size())) return;
      if (withheld) strike();
    }
  }
}

}  // namespace bank::testing
