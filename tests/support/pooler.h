// SPDX-License-Identifier: MIT
// PgBouncer in transaction mode in front of a small server of its own (20
// connections, a pool of 10), which the CTest fixture "pooler" starts
// (tests/postgres/pooler.sh), and a database of one test's own on it.
// Without PgBouncer or the server's programs the tests skip, saying why; in
// CI they fail instead.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/postgres/connection.h"
#include "support/postgres_server.h"

namespace bank::testing {

class Pooler {
 public:
  // What pooler.sh sets.
  static constexpr int kServerConnections = 20;  // the server's max_connections
  static constexpr int kPoolSize = 10;           // the pooler's default_pool_size

  // The pooler of this run, or null with *why saying why there is none.
  static const Pooler* get(std::string* why);

  // A connection string to `dbname` through the pooler, with the password
  // that its auth file checks, as a console is given it.
  std::string conninfo(const std::string& dbname) const;
  // The same straight to the server, past the pooler.
  std::string server_conninfo(const std::string& dbname) const;
  // The pooler's log, where it says why it turned a client away.
  std::string log_file() const { return dir_ + "/pooler/log"; }

 private:
  std::string dir_, password_;
};

// In a fixture's SetUp or a test: skips it (fails it in CI) without a pooler.
#define BANK_REQUIRE_POOLER()                                                                    \
  do {                                                                                           \
    std::string why_no_pooler_;                                                                  \
    if (!::bank::testing::Pooler::get(&why_no_pooler_)) {                                        \
      if (::bank::testing::in_ci()) GTEST_FAIL() << "CI requires PgBouncer: " << why_no_pooler_; \
      GTEST_SKIP() << "skipped, no PgBouncer for the tests: " << why_no_pooler_;                 \
    }                                                                                            \
  } while (0)

// A database of one test's own on the pooler's server, made empty and
// dropped at the end (its connections, the pooler's among them, ended).
// Its name serves through the pooler too.
class PoolerDatabase : public TestTables {
 public:
  // REQUIRES: Pooler::get() gives the pooler.
  PoolerDatabase();
  ~PoolerDatabase();
  PoolerDatabase(const PoolerDatabase&) = delete;
  PoolerDatabase& operator=(const PoolerDatabase&) = delete;

  const std::string& name() const { return name_; }
  // The connection string a console of this database is given: through the
  // pooler.
  std::string conninfo() const;
  // TestTables' statements go straight to the server, not through the
  // pooler.

 private:
  std::string name_;
};

}  // namespace bank::testing
