// SPDX-License-Identifier: MIT
#include "support/pooler.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "platform/file_system.h"
#include "store/postgres/transfer.h"
#include "support/reference_user_file.h"
#include "support/temp_dir.h"

namespace bank::testing {
namespace {

// A connection straight to the server's database "postgres", for making and
// dropping the tests' own.
Connection server_admin(const Pooler& pooler, const std::string& dbname) {
  return Connection(Connection::Settings{pooler.server_conninfo(dbname), "UTF8", std::nullopt});
}

}  // namespace

// The state file is parsed on the first call only; later calls give the same answer from the
// statics, whatever has since become of the file or the environment. `*why` is written only when
// null is returned.
const Pooler* Pooler::get(std::string* why) {
  static Pooler pooler;
  static std::string missing;
  static bool read = false;
  if (!read) {
    read = true;
    const char* env = std::getenv("BANK_TEST_POOLER");
    // A variable set but empty counts as unset.
    const std::string path = env && *env ? env : BANK_TEST_POOLER_STATE;
    std::ifstream in(path);
    if (!in)
      missing = path + " is missing: the CTest fixture pooler_start has not run (ctest runs it)";
    for (std::string line; std::getline(in, line);) {
      // Splits at the first '=', so a value may hold more of them: "password=a=b" gives the value
      // "a=b". Lines without '=' and unknown keys are passed over.
      std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "dir") pooler.dir_ = value;
      if (key == "password") pooler.password_ = value;
      if (key == "missing") missing = value;
    }
    if (missing.empty() && pooler.dir_.empty()) missing = path + " names no pooler";
  }
  // A reason in the file wins even where it also names a dir.
  if (!missing.empty()) {
    *why = missing;
    return nullptr;
  }
  return &pooler;
}

std::string Pooler::conninfo(const std::string& dbname) const {
  // The values go in unquoted, so none may contain a space. libpq takes a host that starts with
  // '/' as the directory of a Unix socket.
  return "host=" + dir_ + "/pooler port=6432 user=bank_test password=" + password_ +
         " dbname=" + dbname;
}

std::string Pooler::server_conninfo(const std::string& dbname) const {
  return "host=" + dir_ + "/server port=5432 user=bank_test dbname=" + dbname;
}

PoolerDatabase::PoolerDatabase() {
  static std::atomic<int> made{0};
  std::string why;
  const Pooler* pooler = Pooler::get(&why);
  // The process id keeps parallel test processes apart and the counter the databases within one:
  // t4242_0, then t4242_1.
  name_ = "t" + std::to_string(::getpid()) + "_" + std::to_string(made++);
  Connection admin = server_admin(*pooler, "postgres");
  // Sent one at a time, because PostgreSQL refuses both statements inside a transaction block,
  // which a joint string would form. The drop clears what an earlier process with the same id
  // left.
  for (const std::string& sql :
       {"DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", "CREATE DATABASE " + name_}) {
    Status s = admin.open();
    Reply reply = s.is_ok() ? admin.run(sql.c_str(), std::nullopt) : Reply();
    EXPECT_TRUE(s.is_ok() && reply.ok()) << sql << ": " << s.message() << reply.cause().message();
  }
  admin_ = std::make_unique<Connection>(
      Connection::Settings{pooler->server_conninfo(name_), "UTF8", std::nullopt});
}

PoolerDatabase::~PoolerDatabase() {
  std::string why;
  const Pooler* pooler = Pooler::get(&why);
  if (!pooler) return;
  // The test's own connection goes first; the drop then runs from "postgres", as a session cannot
  // drop the database it is in.
  admin_.reset();
  Connection admin = server_admin(*pooler, "postgres");
  if (admin.open().is_ok()) {
    admin.run(("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)").c_str(), std::nullopt);
  }
}

std::string PoolerDatabase::conninfo() const {
  std::string why;
  return Pooler::get(&why)->conninfo(name_);
}

}  // namespace bank::testing
