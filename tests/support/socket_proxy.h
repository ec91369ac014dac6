// SPDX-License-Identifier: MIT
// A proxy of the PostgreSQL protocol on a Unix socket of the test's own, in
// front of a real server's socket: what a slow or broken network does to the
// connections, which the server itself cannot be made to show. It can hold
// each new connection up before it lets it through (a server slow to let a
// connection in), mute the server (every connection let in, then answered
// nothing, as a server whose backends hang), cut a connection at a COMMIT,
// before it reaches the server or once the server has answered it (an
// answer lost), and do a test's fault at one exact step of a client's
// transaction: before a statement reaches the server, once it has, or once
// the server's answer to it has come and before the client sees it (as the
// loss of the server's machine would, which a test plays by killing the
// server there). It counts the round trips that the clients make: each time
// a client speaks again after the server did.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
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

  // `conninfo`, which names the server's directory as its host, made to name
  // the proxy's instead.
  std::string through(std::string conninfo) const;

  // Each connection made from now on reaches the server only after `delay`.
  void delay_admission(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }
  // From now on nothing passes either way on any connection past its first
  // ReadyForQuery: a connection is let in (its startup answered) and then
  // never answered again.
  void mute() { muted_ = true; }
  // The next batch of statements that a client sends with a COMMIT in it
  // never reaches the server (before_commit), or reaches it and its answer,
  // up to the end of the COMMIT's ReadyForQuery, never comes back
  // (after_commit_answered); either way both sides of that connection are
  // closed then. Once.
  enum class Cut { before_commit, after_commit_answered };
  void cut_at_next_commit(Cut cut);
  // Whether the cut was made.
  bool cut_made() const { return cut_made_; }
  // The round trips of every connection past its startup: how many times a
  // client sent after the server had last sent (or for the first time).
  int round_trips() const { return round_trips_; }
  // How many connections the proxy has taken, and of those how many were
  // cancel requests (which libpq makes on a connection of their own).
  int accepted() const { return accepted_; }
  int cancel_requests() const { return cancel_requests_; }
  // Connections taken from now on wait, unanswered, until release().
  void hold() { held_ = true; }
  void release() { held_ = false; }

  // Where a fault strikes: at the first statement (a Parse or a simple
  // Query) whose text holds `text`, on any connection: before it is passed
  // on; once it, and what the client sent with it up to its Sync, has been;
  // or at the server's answer to it (its CommandComplete, whose tag is
  // `text`), which is held back, and nothing after it passes.
  enum class At { before_statement, after_statement, at_answer };
  // `act` runs once, on the connection's thread, while nothing passes; then
  // the connection is passed on as before (to a server that may be gone).
  void fault(At at, std::string text, std::function<void()> act);
  // Whether the fault struck.
  bool struck() const { return struck_; }

 private:
  void listen_loop();
  void pass(int client);
  // Passes what each side sends on, message by message, as the proxy's
  // faults let it.
  void pass_messages(int client, int server);

  std::string dir_;
  std::string server_dir_;
  std::string server_path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long> delay_ms_{0};
  std::atomic<bool> muted_{false};
  std::atomic<bool> held_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> cancel_requests_{0};
  std::atomic<int> round_trips_{0};
  std::atomic<int> cut_{-1};  // a Cut, or -1: none asked for
  std::atomic<bool> cut_made_{false};
  std::mutex fault_mutex_;
  At fault_at_ = At::before_statement;
  std::string fault_text_;
  std::function<void()> fault_act_;
  std::atomic<bool> struck_{false};
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread listening_;
};

}  // namespace bank::testing
