// SPDX-License-Identifier: MIT
// A proxy of the PostgreSQL protocol on a Unix socket of the test's own, in
// front of a real server's socket: what a slow or broken network does to the
// connections, which the server itself cannot be made to show. It can hold
// each new connection up before it lets it through (a server slow to let a
// connection in), and mute the server (every connection let in, then
// answered nothing, as a server whose backends hang).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bank::testing {

class SocketProxy {
 public:
  // Listens at `dir`/.s.PGSQL.5432 and passes each connection on to the
  // server listening at `server_dir`/.s.PGSQL.5432.
  SocketProxy(const std::string& dir, const std::string& server_dir);
  // Closes every connection and the socket.
  ~SocketProxy();
  SocketProxy(const SocketProxy&) = delete;
  SocketProxy& operator=(const SocketProxy&) = delete;

  // Each connection made from now on reaches the server only after `delay`.
  void delay_admission(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }
  // From now on nothing passes either way on any connection past its first
  // ReadyForQuery: a connection is let in (its startup answered) and then
  // never answered again.
  void mute() { muted_ = true; }
  // How many connections the proxy has taken, and of those how many were
  // cancel requests (which libpq makes on a connection of their own).
  int accepted() const { return accepted_; }
  int cancel_requests() const { return cancel_requests_; }

 private:
  void listen_loop();
  void pass(int client);

  std::string server_path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long> delay_ms_{0};
  std::atomic<bool> muted_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> cancel_requests_{0};
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread listening_;
};

}  // namespace bank::testing
