// SPDX-License-Identifier: MIT
#include "support/replicated_cluster.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace bank::testing {
namespace {

using namespace std::chrono_literals;

struct State {
  std::string dir, template_dir, bindir, user, missing;
};

const State& state() {
  static const State read = [] {
    State s;
    const char* env = std::getenv("BANK_TEST_REPLICATED");
    const std::string path = env && *env ? env : BANK_TEST_REPLICATED_STATE;
    std::ifstream in(path);
    if (!in) s.missing = path + " is missing: the CTest fixture replicated_start has not run";
    for (std::string line; std::getline(in, line);) {
      std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "dir") s.dir = value;
      if (key == "template") s.template_dir = value;
      if (key == "bindir") s.bindir = value;
      if (key == "user") s.user = value;
      if (key == "missing") s.missing = value;
    }
    if (s.missing.empty() && s.template_dir.empty()) s.missing = path + " names no template";
    return s;
  }();
  return read;
}

std::string shell_quote(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

int run_shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string name_of(int server) { return "s" + std::to_string(server); }

// The bytes of `path` with every `from` replaced by `to`, written in place
// (which keeps the file's owner).
void replace_in_file(const std::string& path, const std::string& from, const std::string& to) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (std::size_t at = bytes.find(from); at != std::string::npos;
       at = bytes.find(from, at + to.size())) {
    bytes.replace(at, from.size(), to);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The state and the parent of a process, from /proc; false where there is
// no such process. Its name may hold spaces: the fields after it follow its
// last ')'.
bool read_stat(const std::string& pid, std::string* state, int* parent) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  return static_cast<bool>(rest >> *state >> *parent);
}

// A process that is gone, or that is only a zombie waiting to be reaped.
bool gone(int pid) {
  std::string state;
  int parent = 0;
  return !read_stat(std::to_string(pid), &state, &parent) || state == "Z" || state == "X";
}

std::string percent_encoded(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

bool ReplicatedCluster::available(std::string* why) {
  if (state().missing.empty()) return true;
  *why = state().missing;
  return false;
}

ReplicatedCluster::ReplicatedCluster()
    : template_(state().template_dir), bindir_(state().bindir), user_(state().user) {
  std::string pattern = state().dir + "/t-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    ADD_FAILURE() << "cannot make a folder in " << state().dir;
    return;
  }
  dir_ = pattern;
  const std::string as = user_.empty() ? "" : "runuser -u " + user_ + " -- ";
  if (!user_.empty()) run_shell("chown " + shell_quote(user_) + " " + shell_quote(dir_));
  std::string copy = as + "cp -a";
  for (int s = 0; s < kServers; ++s) copy += " " + shell_quote(template_ + "/" + name_of(s));
  if (run_shell(copy + " " + shell_quote(dir_) + "/") != 0) {
    ADD_FAILURE() << "cannot copy the template " << template_;
    return;
  }
  // The template's settings name its own folders: its sockets, and the
  // primary that the standbys stream from.
  for (int s = 0; s < kServers; ++s) {
    for (const char* file : {"postgresql.conf", "postgresql.auto.conf"}) {
      replace_in_file(data_dir(s) + "/" + file, template_, dir_);
    }
  }
  // All three at once, then the wait for the standbys, which takes them all
  // up and streaming.
  for (int s = 0; s < kServers; ++s) {
    if (pg_ctl(s, "start -W -l " + shell_quote(socket_dir(s) + "/log")) != 0) {
      ADD_FAILURE() << "cannot start " << name_of(s) << " in " << dir_;
    }
  }
  if (!wait_for_standbys(0, 2)) ADD_FAILURE() << "the standbys of " << dir_ << " do not stream";
  for (int s = 1; s < kServers; ++s) {
    for (int i = 0; i < 600 && !is_standby(s); ++i) std::this_thread::sleep_for(50ms);
  }
}

ReplicatedCluster::~ReplicatedCluster() {
  if (dir_.empty()) return;
  for (int s = 0; s < kServers; ++s) {
    thaw(s);
    if (postmaster_pid(s)) stop(s, "immediate");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string ReplicatedCluster::socket_dir(int server) const { return dir_ + "/" + name_of(server); }

std::string ReplicatedCluster::data_dir(int server) const { return socket_dir(server) + "/data"; }

std::string ReplicatedCluster::conninfo(const std::vector<int>& servers,
                                        const std::string& target_session_attrs) const {
  std::string hosts;
  for (int s : servers) hosts += (hosts.empty() ? "" : ",") + socket_dir(s);
  std::string conninfo = "host=" + hosts + " port=5432 user=bank_test dbname=postgres";
  if (!target_session_attrs.empty()) conninfo += " target_session_attrs=" + target_session_attrs;
  return conninfo;
}

std::string ReplicatedCluster::uri(const std::vector<int>& servers,
                                   const std::string& target_session_attrs) const {
  std::string hosts;
  for (int s : servers) hosts += (hosts.empty() ? "" : ",") + percent_encoded(socket_dir(s));
  std::string uri = "postgresql://bank_test@" + hosts + ":5432/postgres";
  if (!target_session_attrs.empty()) uri += "?target_session_attrs=" + target_session_attrs;
  return uri;
}

std::string ReplicatedCluster::conninfo_of(int server) const {
  return "host=" + socket_dir(server) + " port=5432 user=bank_test dbname=postgres";
}

int ReplicatedCluster::pg_ctl(int server, const std::string& args) const {
  std::string command = user_.empty() ? "" : "runuser -u " + user_ + " -- ";
  command += shell_quote(bindir_ + "/pg_ctl") + " -D " + shell_quote(data_dir(server)) + " " +
             args + " >/dev/null 2>&1";
  return run_shell(command);
}

int ReplicatedCluster::postmaster_pid(int server) const {
  std::ifstream in(data_dir(server) + "/postmaster.pid");
  int pid = 0;
  if (!(in >> pid) || gone(pid)) return 0;
  return pid;
}

std::vector<int> ReplicatedCluster::processes(int server) const {
  std::vector<int> pids;
  const int postmaster = postmaster_pid(server);
  if (!postmaster) return pids;
  pids.push_back(postmaster);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    std::string state;
    int parent = 0;
    if (std::isdigit(static_cast<unsigned char>(pid[0])) && read_stat(pid, &state, &parent) &&
        parent == postmaster) {
      pids.push_back(std::stoi(pid));
    }
  }
  return pids;
}

void ReplicatedCluster::kill(int server) {
  const int postmaster = postmaster_pid(server);
  if (!postmaster) return;
  // Stopped first, the postmaster starts no process between the list and
  // the kill.
  ::kill(postmaster, SIGSTOP);
  std::vector<int> pids = processes(server);
  for (int pid : pids) ::kill(pid, SIGKILL);
  for (int i = 0; i < 600; ++i) {
    bool all_gone = true;
    for (int pid : pids) all_gone = all_gone && gone(pid);
    if (all_gone) break;
    std::this_thread::sleep_for(10ms);
  }
  frozen_[server].clear();
}

void ReplicatedCluster::stop(int server, const std::string& mode) {
  thaw(server);
  EXPECT_EQ(pg_ctl(server, "stop -w -t 60 -m " + mode), 0) << name_of(server);
}

void ReplicatedCluster::start(int server) {
  EXPECT_EQ(pg_ctl(server, "start -w -t 60 -l " + shell_quote(socket_dir(server) + "/log")), 0)
      << name_of(server) << " in " << dir_;
}

void ReplicatedCluster::restart(int server, const std::string& mode) {
  stop(server, mode);
  start(server);
}

void ReplicatedCluster::freeze(int server) {
  frozen_[server] = processes(server);
  for (int pid : frozen_[server]) ::kill(pid, SIGSTOP);
}

void ReplicatedCluster::thaw(int server) {
  for (int pid : frozen_[server]) ::kill(pid, SIGCONT);
  frozen_[server].clear();
}

void ReplicatedCluster::promote(int server) {
  EXPECT_EQ(pg_ctl(server, "promote -w -t 60"), 0) << name_of(server);
}

void ReplicatedCluster::follow(int standby, int primary) {
  // The connection string as pg_basebackup -R wrote it, only the host
  // changed; primary_conninfo is read again on a reload.
  sql(standby, "ALTER SYSTEM SET primary_conninfo = 'host=" + socket_dir(primary) +
                   " port=5432 user=bank_test'");
  sql(standby, "SELECT pg_reload_conf()");
}

bool ReplicatedCluster::wait_for_standbys(int primary, int count,
                                          std::chrono::milliseconds timeout) const {
  const auto by = std::chrono::steady_clock::now() + timeout;
  const std::string query =
      "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming' AND "
      "sync_state IN ('sync', 'quorum')";
  while (std::chrono::steady_clock::now() < by) {
    Reply reply = try_sql(primary, query);
    if (reply.ok() && reply.rows() == 1 && reply.int64(0, 0) >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int ReplicatedCluster::primary() const {
  for (int s = 0; s < kServers; ++s) {
    Reply reply = try_sql(s, "SELECT pg_is_in_recovery()");
    if (reply.ok() && reply.rows() == 1 && reply.field(0, 0) == std::string_view("\0", 1)) {
      return s;
    }
  }
  return -1;
}

bool ReplicatedCluster::is_standby(int server) const {
  Reply reply = try_sql(server, "SELECT pg_is_in_recovery()");
  return reply.ok() && reply.rows() == 1 && reply.field(0, 0) == std::string_view("\1", 1);
}

std::int64_t ReplicatedCluster::received(int server) const {
  Reply reply =
      try_sql(server, "SELECT coalesce((pg_last_wal_receive_lsn() - '0/0'::pg_lsn)::bigint, -1)");
  return reply.ok() && reply.rows() == 1 ? reply.int64(0, 0) : -1;
}

Reply ReplicatedCluster::try_sql(int server, const std::string& text) const {
  // A connection of its own each time: a server that was down a moment ago
  // is tried again at once. A standby too: the program's connections ask
  // for a session that takes writes unless told otherwise.
  Connection connection(
      Connection::Settings{conninfo_of(server) + " target_session_attrs=any", "UTF8", 10s});
  const Deadline by = std::chrono::steady_clock::now() + 10s;
  Status s = connection.open(by);
  if (!s.is_ok()) return Reply(Reply::Kind::not_sent, s.message());
  return connection.run(text.c_str(), by);
}

Reply ReplicatedCluster::sql(int server, const std::string& text) const {
  Reply reply = try_sql(server, text);
  EXPECT_TRUE(reply.ok()) << name_of(server) << ": " << text << ": " << reply.cause().message();
  return reply;
}

}  // namespace bank::testing
