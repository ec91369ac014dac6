// SPDX-License-Identifier: MIT
// The private PostgreSQL clusters of the test run, which the CTest fixture
// "postgres" starts (tests/postgres/cluster.sh), and a schema of its own for
// each test on them. Without a server the tests that need one skip, saying
// why; in CI (CI set in the environment) they fail instead.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/postgres/connection.h"

namespace bank::testing {

// "shared" is every test's, with a schema each; "faults" is stopped, restarted
// and frozen by the fault tests, one at a time.
enum class Cluster { shared, faults };

class TestServer {
 public:
  // The clusters of this run, or null with *why saying why there are none.
  static const TestServer* get(std::string* why);

  // A connection string to `cluster`'s database "postgres" as its superuser,
  // with `schema` first in the search path when given.
  std::string conninfo(Cluster cluster, const std::string& schema = "") const;
  // The folder of the cluster's socket and the cluster's data folder.
  std::string socket_dir(Cluster cluster) const;
  std::string data_dir(Cluster cluster) const;
  // Runs pg_ctl with `args` (after "-D DATA") as the clusters' owner; its
  // exit status.
  int pg_ctl(Cluster cluster, const std::string& args) const;
  // The cluster's postmaster, or 0 when it is not running.
  int postmaster_pid(Cluster cluster) const;
  // Starts the cluster again after a stop, waiting until it takes connections.
  void restart(Cluster cluster) const;

 private:
  std::string dir_, bindir_, user_;
};

bool in_ci();

// In a fixture's SetUp or a test: skips it (fails it in CI) without a server.
#define BANK_REQUIRE_POSTGRES()                                                                   \
  do {                                                                                            \
    std::string why_no_server_;                                                                   \
    if (!::bank::testing::TestServer::get(&why_no_server_)) {                                     \
      if (::bank::testing::in_ci()) GTEST_FAIL() << "CI requires PostgreSQL: " << why_no_server_; \
      GTEST_SKIP() << "skipped, no PostgreSQL for the tests: " << why_no_server_;                 \
    }                                                                                             \
  } while (0)

// The accounts' table of a database of one test's own, the same on every
// server the tests start: what a test runs there and how it loads and reads
// the accounts. Each kind of database makes `admin_`, its connection.
class TestTables {
 public:
  virtual ~TestTables() = default;

  // Runs `sql` (a fixed text); fails the test where it fails.
  Reply sql(const std::string& sql);
  bool table_exists();
  void drop_table();
  // The table made to hold the records of `user_file` (bytes of a user file,
  // in either form), as --import loads them; with no table before.
  void load(const std::string& user_file);
  // The table's records, as --export writes them; "" where there is no table.
  std::string dump();

 protected:
  std::unique_ptr<Connection> admin_;
};

// A schema of its own for one test, made empty and dropped with everything in
// it at the end; the store's table `yonghu` goes there.
class TestSchema : public TestTables {
 public:
  // REQUIRES: TestServer::get() gives the clusters.
  explicit TestSchema(Cluster cluster = Cluster::shared);
  ~TestSchema();
  TestSchema(const TestSchema&) = delete;
  TestSchema& operator=(const TestSchema&) = delete;

  // The connection string a store of this schema is given.
  const std::string& conninfo() const { return conninfo_; }
  const std::string& name() const { return name_; }

  // Connects anew, as after the server was restarted.
  void reconnect() { admin_->close(); }

 private:
  Cluster cluster_;
  std::string name_;
  std::string conninfo_;
};

}  // namespace bank::testing
