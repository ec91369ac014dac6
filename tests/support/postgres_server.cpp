// SPDX-License-Identifier: MIT
#include "support/postgres_server.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/file_system.h"
#include "store/postgres/transfer.h"
#include "support/temp_dir.h"

namespace bank::testing {
namespace {

// Finds the PostgreSQL clusters started for the test run and gives a test its own schema and table
// on them. TestServer::get reads a state file of key=value lines once, and the socket folders,
// data folders, connection strings and pg_ctl commands are built from what it found there.
// TestSchema turns one of those connection strings into an admin connection and a fresh schema,
// and the TestTables methods send their work through that connection. A test has to see get()
// succeed before it makes a TestSchema.
const char* name_of(Cluster cluster) { return cluster == Cluster::shared ? "shared" : "faults"; }

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && *ci;
}

const TestServer* TestServer::get(std::string* why) {
  static TestServer server;
  static std::string missing;
  static bool read = false;
  if (!read) {
    read = true;
    const char* env = std::getenv("BANK_TEST_POSTGRES");
    // An empty variable counts as unset and falls back to the built-in path.
    const std::string path = env && *env ? env : BANK_TEST_POSTGRES_STATE;
    std::ifstream in(path);
    // No return is needed here: the loop below reads nothing from a stream that failed to open,
    // and the message set here makes this call and later ones give null.
    if (!in) {
      missing = path + " is missing: the CTest fixture postgres_start has not run (ctest runs it)";
    }
    for (std::string line; std::getline(in, line);) {
      // The split is at the first '=', so a value may hold more of them: dir=/tmp/a=b gives
      // /tmp/a=b.
      std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "dir") server.dir_ = value;
      if (key == "bindir") server.bindir_ = value;
      if (key == "user") server.user_ = value;
      if (key == "missing") missing = value;
    }
    if (missing.empty() && server.dir_.empty()) missing = path + " names no cluster";
  }
  if (!missing.empty()) {
    *why = missing;
    return nullptr;
  }
  return &server;
}

std::string TestServer::socket_dir(Cluster cluster) const { return dir_ + "/" + name_of(cluster); }

std::string TestServer::data_dir(Cluster cluster) const { return socket_dir(cluster) + "/data"; }

// libpq takes a host that starts with a slash as a socket folder, so both clusters can use port
// 5432. The schema goes in as it is and must hold no quotes or spaces.
std::string TestServer::conninfo(Cluster cluster, const std::string& schema) const {
  std::string info = "host=" + socket_dir(cluster) + " port=5432 user=bank_test dbname=postgres";
  if (!schema.empty()) info += " options='-csearch_path=" + schema + "'";
  return info;
}

// `args` reaches the shell unquoted, so the caller quotes its own paths, as restart() does.
int TestServer::pg_ctl(Cluster cluster, const std::string& args) const {
  std::string command = user_.empty() ? "" : "runuser -u " + user_ + " -- ";
  command += shell_quote(bindir_ + "/pg_ctl") + " -D " + shell_quote(data_dir(cluster)) + " " +
             args + " >/dev/null 2>&1";
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int TestServer::postmaster_pid(Cluster cluster) const {
  std::ifstream in(data_dir(cluster) + "/postmaster.pid");
  int pid = 0;
  // Signal 0 only asks whether the process exists, so a pid file left behind by a dead server
  // gives 0.
  if (!(in >> pid) || ::kill(pid, 0) != 0) return 0;
  return pid;
}

void TestServer::restart(Cluster cluster) const {
  pg_ctl(cluster,
         "start -w -t 60 -l " + shell_quote(socket_dir(cluster) + "/log") + " -o " +
             shell_quote("-c listen_addresses= -c unix_socket_directories=" + socket_dir(cluster) +
                         " -c port=5432 -c max_connections=300 -c fsync=off"));
}

TestSchema::TestSchema(Cluster cluster) : cluster_(cluster) {
  static std::atomic<int> made{0};
  std::string why;
  const TestServer* server = TestServer::get(&why);
  name_ = "t" + std::to_string(::getpid()) + "_" + std::to_string(made++);
  conninfo_ = server->conninfo(cluster, name_);
  // The search path may name a schema that does not exist yet; PostgreSQL looks it up when it is
  // used.
  admin_ = std::make_unique<Connection>(
      Connection::Settings{server->conninfo(cluster, name_), "UTF8", std::nullopt});
  // Process ids come round again, so an earlier run may have left a schema of this name.
  sql("DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
  sql("CREATE SCHEMA " + name_);
}

TestSchema::~TestSchema() {
  std::string why;
  if (!TestServer::get(&why)) return;
  // Goes round sql(), whose expectations would fail the test if the server is down by now.
  if (admin_->open().is_ok())
    admin_->run(("DROP SCHEMA IF EXISTS " + name_ + " CASCADE").c_str(), std::nullopt);
}

Reply TestTables::sql(const std::string& text) {
  Status s = admin_->open();
  EXPECT_TRUE(s.is_ok()) << s.message();
  if (!s.is_ok()) return Reply(Reply::Kind::not_sent, s.message());
  Reply reply = admin_->run(text.c_str(), std::nullopt);
  EXPECT_TRUE(reply.ok()) << text << ": " << reply.cause().message();
  return reply;
}

bool TestTables::table_exists() {
  Reply reply = sql("SELECT to_regclass('yonghu') IS NOT NULL");
  // The reply is compared with a boolean in PostgreSQL's binary format, where true is the single
  // byte 1.
  return reply.ok() && reply.rows() == 1 && reply.field(0, 0) == std::string_view("\1", 1);
}

void TestTables::drop_table() { sql("DROP TABLE IF EXISTS yonghu"); }

void TestTables::load(const std::string& user_file) {
  drop_table();
  TempDir dir;
  write_file(dir.user_file(), user_file);
  ImportResult result;
  Status s = import_user_file(*admin_, real_file_system(), dir.user_file(), &result);
  EXPECT_TRUE(s.is_ok()) << s.message();
}

std::string TestTables::dump() {
  if (!table_exists()) return "";
  TempDir dir;
  ExportResult result;
  Status s = export_user_file(*admin_, real_file_system(), dir.user_file(), &result);
  EXPECT_TRUE(s.is_ok()) << s.message();
  return read_file(dir.user_file());
}

}  // namespace bank::testing
