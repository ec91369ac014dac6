// SPDX-License-Identifier: MIT
// A primary and two synchronous standbys of one test's own, copied from the
// template that the CTest fixture "replicated" makes
// (tests/postgres/replicated.sh), and the faults a test does to them: a
// server killed as its machine would die, a standby promoted, the other
// re-pointed, a server stopped, restarted or frozen. Each test's trio is its
// own, so the tests run side by side. Without the server's programs the tests
// skip, saying why; in CI they fail instead.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/postgres/connection.h"
#include "support/postgres_server.h"

namespace bank::testing {

class ReplicatedCluster {
 public:
  // s0, the primary at first, and its standbys s1 and s2.
  static constexpr int kServers = 3;

  // Whether the fixture made its template; *why says why not.
  static bool available(std::string* why);

  // REQUIRES: available(). Copies the template into a folder of its own and
  // starts the three servers; returns once s1 and s2 both stream to s0 as
  // synchronous standbys (ADD_FAILURE where they do not within 60 s).
  ReplicatedCluster();
  // Stops every server of it at once and removes its folder.
  ~ReplicatedCluster();
  ReplicatedCluster(const ReplicatedCluster&) = delete;
  ReplicatedCluster& operator=(const ReplicatedCluster&) = delete;

  // A connection string naming `servers` in that order, as a bank's
  // administrator writes it for a replicated server:
  // "host=DIR0,DIR1,DIR2 port=5432 ... target_session_attrs=read-write".
  // libpq tries the hosts in turn until one takes writes. An empty
  // `target_session_attrs` leaves it out.
  std::string conninfo(const std::vector<int>& servers = {0, 1, 2},
                       const std::string& target_session_attrs = "read-write") const;
  // The same as a URI, the socket folders percent-encoded in its authority.
  std::string uri(const std::vector<int>& servers,
                  const std::string& target_session_attrs = "read-write") const;
  // A connection string of `server` alone.
  std::string conninfo_of(int server) const;
  std::string socket_dir(int server) const;
  std::string data_dir(int server) const;
  const std::string& dir() const { return dir_; }

  // The server's postmaster, or 0 where it does not run.
  int postmaster_pid(int server) const;
  // The server that takes writes (not in recovery), of those that answer;
  // -1 where none does.
  int primary() const;
  // Whether `server` answers and is a standby.
  bool is_standby(int server) const;
  // Where the standby has received the primary's log up to, in bytes; -1
  // where it does not answer.
  std::int64_t received(int server) const;

  // SIGKILL of the postmaster and of every process of it, as the loss of its
  // machine does: no shutdown, no walsender sends another byte. Returns once
  // every one of them is gone.
  void kill(int server);
  // pg_ctl stop with `mode` ("fast", "immediate").
  void stop(int server, const std::string& mode = "fast");
  // Starts it again, as it was configured; waits until it takes connections.
  void start(int server);
  // Stops and starts it, as an administrator's restart does.
  void restart(int server, const std::string& mode = "fast");
  // SIGSTOP of the postmaster and every process of it, as a machine that
  // hangs; thaw() wakes them. The destructor thaws what is frozen.
  void freeze(int server);
  void thaw(int server);
  // pg_ctl promote: the standby becomes a primary; waits until it is.
  void promote(int server);
  // Re-points `standby` at `primary` (its primary_conninfo, reloaded).
  void follow(int standby, int primary);
  // Waits until `count` standbys stream to `primary` as synchronous ones;
  // false where they do not within `timeout`.
  bool wait_for_standbys(int primary, int count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // Runs `sql` (a fixed text) on `server` alone, on a connection of its own;
  // fails the test where it fails. Results are binary, as the store's are:
  // cast to text or bigint to read them.
  Reply sql(int server, const std::string& sql) const;
  // The same without failing the test, for a server that may be down.
  Reply try_sql(int server, const std::string& sql) const;

 private:
  int pg_ctl(int server, const std::string& args) const;
  std::vector<int> processes(int server) const;

  std::string dir_;
  std::string template_;
  std::string bindir_;
  std::string user_;
  std::vector<int> frozen_[kServers];
};

// In a fixture's SetUp or a test: skips it (fails it in CI) where the
// fixture made no template.
#define BANK_REQUIRE_REPLICATED_CLUSTER()                                                          \
  do {                                                                                             \
    std::string why_no_cluster_;                                                                   \
    if (!::bank::testing::ReplicatedCluster::available(&why_no_cluster_)) {                        \
      if (::bank::testing::in_ci()) GTEST_FAIL() << "CI requires PostgreSQL: " << why_no_cluster_; \
      GTEST_SKIP() << "skipped, no replicated PostgreSQL for the tests: " << why_no_cluster_;      \
    }                                                                                              \
  } while (0)

}  // namespace bank::testing
