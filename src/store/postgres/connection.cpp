// SPDX-License-Identifier: MIT
#include "store/postgres/connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "store/postgres/big_endian.h"
#include "store/postgres/conninfo.h"
#include "store/postgres/libpq.h"
#include "store/postgres/password_prompt.h"

namespace bank {
namespace {

// The parameters' types, by their pg_type numbers.
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kInt4 = 23;
constexpr Oid kText = 25;

// Unless the connection string or libpq's variable names them: never a
// standby, a silent host passed over after 10 s, and over TCP a silent peer
// found out within about 10 s (docs/INTERNALS.md, "The database's connection").
struct Default {
  const char* keyword;
  const char* value;
  const char* variable;  // libpq's environment variable for it, or null
};
constexpr Default kDefaults[] = {
    {"target_session_attrs", "read-write", "PGTARGETSESSIONATTRS"},
    {"connect_timeout", "10", "PGCONNECT_TIMEOUT"},
    {"keepalives", "1", nullptr},
    {"keepalives_idle", "4", nullptr},
    {"keepalives_interval", "2", nullptr},
    {"keepalives_count", "3", nullptr},
    {"tcp_user_timeout", "10000", nullptr},
};

// A server refusing connections for a while: shutting down, ended by its
// administrator, starting or in recovery.
constexpr std::string_view kRefusedForNow[] = {"57P01", "57P02", "57P03"};
// A write in a session that takes none: a standby's.
constexpr std::string_view kReadOnlyTransaction = "25006";

// libpq's default form of the verbose message asked for while connecting,
// whose SQLSTATE ("FATAL:  57P03: the database ...") tells *for_good.
std::string plain_message(std::string_view verbose, bool* for_good) {
  std::string plain;
  while (!verbose.empty()) {
    std::size_t end = verbose.find('\n');
    end = end == std::string_view::npos ? verbose.size() : end + 1;
    std::string line(verbose.substr(0, end));
    verbose.remove_prefix(end);
    if (line.rfind("LOCATION:  ", 0) == 0) continue;
    // The severity may be translated; the SQLSTATE after it never is.
    for (std::size_t at = line.find(":  "); at != std::string::npos;
         at = line.find(":  ", at + 1)) {
      const std::size_t code = at + 3;
      if (line.size() < code + 7 || line.compare(code + 5, 2, ": ") != 0) continue;
      const std::string_view state = std::string_view(line).substr(code, 5);
      if (!std::all_of(state.begin(), state.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); })) {
        continue;
      }
      if (std::find(std::begin(kRefusedForNow), std::end(kRefusedForNow), state) ==
          std::end(kRefusedForNow)) {
        *for_good = true;
      }
      line.erase(code, 7);
      break;
    }
    plain += line;
  }
  return plain;
}

// A host of the connection string, from libpq's lists by its place in them.
struct Host {
  std::string host, hostaddr, port;
  // What PQhost() says of it.
  const std::string& name() const { return host.empty() ? hostaddr : host; }
};

std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> items;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = list.find(',', from);
    items.push_back(list.substr(from, comma == std::string::npos ? comma : comma - from));
    if (comma == std::string::npos) return items;
    from = comma + 1;
  }
}

std::string join_list(const std::vector<Host>& hosts, std::size_t from, std::string Host::*field) {
  std::string list;
  for (std::size_t i = from; i < hosts.size(); ++i) {
    if (i > from) list.push_back(',');
    list += hosts[i].*field;
  }
  return list;
}

// Each line as "database: LINE", without libpq's indent, so that each is
// printed with the program's prefix.
std::string cause_lines(std::string_view message) {
  std::string cause;
  while (!message.empty()) {
    std::size_t end = message.find('\n');
    std::string_view line = message.substr(0, end);
    message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    if (!cause.empty()) cause.push_back('\n');
    cause.append("database: ").append(line);
  }
  return cause;
}

std::string big_endian(std::uint64_t value, int bytes) {
  std::string out;
  append_big_endian(&out, value, bytes);
  return out;
}

// A backend ending its connection of itself: what it had not answered by
// then never ran (docs/RELIABILITY.md, "Two round trips, and what fails in them").
bool ends_the_connection(const char* sqlstate) {
  if (!sqlstate) return false;
  for (const char* code : {"57P01", "57P02", "57P04", "57P05", "25P03"}) {
    if (std::strcmp(sqlstate, code) == 0) return true;
  }
  return false;
}

bool passed(const Deadline& by) { return by && std::chrono::steady_clock::now() >= *by; }

// What poll() gives, 0 at the deadline.
int poll_until(int fd, short events, const Deadline& by, short* revents) {
  for (;;) {
    int timeout = -1;
    if (by) {
      // Rounded up, so that a wait never ends just short of its deadline.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*by - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    *revents = p.revents;
    return ready;
  }
}

// Queues a statement, its parameters in binary.
bool send(PGconn* conn, const char* sql, const std::vector<Param>& params) {
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const Param& p : params) {
    types.push_back(p.oid());
    values.push_back(p.binary().data());
    lengths.push_back(static_cast<int>(p.binary().size()));
    formats.push_back(1);
  }
  return pq().PQsendQueryParams(conn, sql, static_cast<int>(types.size()), types.data(),
                                values.data(), lengths.data(), formats.data(),
                                /*resultFormat=*/1) == 1;
}

// The hosts that `conn` tries, from the string, a service file or the
// environment; one with no name where none is named.
std::vector<Host> hosts_of(pg_conn* conn) {
  std::string host, hostaddr, port;
  if (PQconninfoOption* options = pq().PQconninfo(conn)) {
    for (PQconninfoOption* o = options; o->keyword; ++o) {
      if (!o->val) continue;
      if (std::strcmp(o->keyword, "host") == 0) host = o->val;
      if (std::strcmp(o->keyword, "hostaddr") == 0) hostaddr = o->val;
      if (std::strcmp(o->keyword, "port") == 0) port = o->val;
    }
    pq().PQconninfoFree(options);
  }
  const std::vector<std::string> hosts = split_list(host), addresses = split_list(hostaddr),
                                 ports = split_list(port);
  const std::size_t count = !host.empty() ? hosts.size() : addresses.size();
  std::vector<Host> list(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!host.empty() && i < hosts.size()) list[i].host = hosts[i];
    if (!hostaddr.empty() && i < addresses.size()) list[i].hostaddr = addresses[i];
    // One port for every host, or one each.
    list[i].port = ports.size() == 1 ? ports[0] : i < ports.size() ? ports[i] : "";
  }
  return list;
}

// Which of `hosts`, from `from` on, `conn` is trying now, or -1. An empty
// entry is libpq's default, which matches whatever it became.
int host_now(pg_conn* conn, const std::vector<Host>& hosts, std::size_t from) {
  const char* name = pq().PQhost(conn);
  const char* port = pq().PQport(conn);
  for (std::size_t i = from; i < hosts.size(); ++i) {
    if ((hosts[i].name().empty() || (name && hosts[i].name() == name)) &&
        (hosts[i].port.empty() || (port && hosts[i].port == port))) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

Param Param::bytes(std::string_view bytes) { return Param(kBytea, std::string(bytes)); }
Param Param::int32(std::int32_t value) {
  return Param(kInt4, big_endian(static_cast<std::uint32_t>(value), 4));
}
Param Param::int64(std::int64_t value) {
  return Param(kInt8, big_endian(static_cast<std::uint64_t>(value), 8));
}
Param Param::text(std::string_view text) { return Param(kText, std::string(text)); }
Param Param::binary(unsigned oid, std::string_view bytes) { return Param(oid, std::string(bytes)); }

Batch& Batch::add(const char* sql, std::vector<Param> params) {
  statements_.push_back(Statement{sql, std::move(params)});
  return *this;
}

Batch& Batch::commit() {
  commit_ = statements_.size();
  return add("COMMIT");
}

Batch& Batch::sync() {
  if (!statements_.empty()) statements_.back().sync_after = true;
  return *this;
}

void Reply::Clear::operator()(pg_result* result) const { pq().PQclear(result); }

Reply::Reply(Kind kind, std::string message, std::string sqlstate)
    : kind_(kind), message_(std::move(message)), sqlstate_(std::move(sqlstate)) {}

int Reply::rows() const { return result_ ? pq().PQntuples(result_.get()) : 0; }

std::string_view Reply::field(int row, int column) const {
  return std::string_view(pq().PQgetvalue(result_.get(), row, column),
                          static_cast<std::size_t>(pq().PQgetlength(result_.get(), row, column)));
}

std::int32_t Reply::int32(int row, int column) const {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(read_big_endian(field(row, column))));
}

std::int64_t Reply::int64(int row, int column) const {
  return static_cast<std::int64_t>(read_big_endian(field(row, column)));
}

std::string Reply::command() const { return result_ ? pq().PQcmdStatus(result_.get()) : ""; }

long Reply::touched() const {
  // "UPDATE 1", "DELETE 0", "INSERT 0 1": the count is the tag's last word.
  const std::string tag = command();
  const std::size_t space = tag.rfind(' ');
  if (space == std::string::npos || space + 1 == tag.size()) return -1;
  long count = 0;
  for (std::size_t i = space + 1; i < tag.size(); ++i) {
    if (tag[i] < '0' || tag[i] > '9' || count > 100000000) return -1;
    count = count * 10 + (tag[i] - '0');
  }
  return count;
}

unsigned Reply::type(int column) const { return result_ ? pq().PQftype(result_.get(), column) : 0; }

Connection::Connection(Settings settings) : settings_(std::move(settings)) {
  // A string that libpq cannot read is never given to it: its message would
  // quote it.
  ConnInfoSecrets found = find_secrets(settings_.conninfo);
  secrets_ = std::move(found.texts);
  if (!found.unreadable.empty()) unreadable_ = Status::io_error("database: " + found.unreadable);
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (conn_) pq().PQfinish(conn_);
  conn_ = nullptr;
}

std::string Connection::mask(std::string_view message, std::string_view failed) const {
  // Starred, a secret would be spelt by the words around the stars.
  if (contains_secret(message, secrets_)) {
    return "database: " + std::string(failed) +
           " (the message contains a password and is not shown)";
  }
  std::string cause = cause_lines(message);
  return cause.empty() ? "database: " + std::string(failed) : cause;
}

Status Connection::open(const Deadline& by, Notice* notice) {
  if (conn_ && pq().PQstatus(conn_) == CONNECTION_OK &&
      pq().PQtransactionStatus(conn_) == PQTRANS_IDLE) {
    return Status::ok();
  }
  close();
  for_now_ = false;
  const auto now = std::chrono::steady_clock::now();
  if (failed_ && now - failed_at_ < std::chrono::seconds(2)) return *failed_;
  failed_.reset();
  if (passed(by)) {
    for_now_ = true;
    return Status::io_error(no_answer());
  }
  std::string missing;
  if (!load_libpq(&missing)) return Status::io_error("database: " + missing);
  if (unreadable_) return *unreadable_;
  // The defaults first: the string, expanded from "dbname", overrides them.
  std::vector<const char*> keywords, values;
  for (const Default& d : kDefaults) {
    if (d.variable && std::getenv(d.variable)) continue;
    keywords.push_back(d.keyword);
    values.push_back(d.value);
  }
  keywords.push_back("client_encoding");
  values.push_back(settings_.client_encoding.c_str());
  keywords.push_back("fallback_application_name");
  values.push_back("bank");
  keywords.push_back("dbname");
  values.push_back(settings_.conninfo.c_str());
  if (password_) {
    keywords.push_back("password");
    values.push_back(password_->c_str());
  }
  if (writes_refused_) {
    keywords.push_back("target_session_attrs");
    values.push_back("read-write");
  }
  Status s = connect(keywords, values, by, notice);
  // Asked for once and kept; the time at the prompt is not the screen's.
  if (!s.is_ok() && conn_ && !password_asked_ && pq().PQconnectionNeedsPassword(conn_)) {
    password_asked_ = true;
    asked_from_ = std::chrono::steady_clock::now();
    password_ = ask_for_password(pq().PQuser(conn_));
    asked_until_ = std::chrono::steady_clock::now();
    if (password_) {
      secrets_.push_back(*password_);
      close();
      return open(past_the_prompt(by), notice);
    }
  }
  if (!s.is_ok()) {
    close();
    // Only a refusal for good is remembered: the next screen has a deadline
    // of its own, and a refusal for a while is tried again by the waiter.
    if (!passed(by) && !for_now_) {
      failed_ = s;
      failed_at_ = std::chrono::steady_clock::now();
    }
    return s;
  }
  pq().PQsetNoticeReceiver(conn_, on_notice, this);
  if (settings_.screen_time) pq().PQsetnonblocking(conn_, 1);
  return Status::ok();
}

// Standard error holds only the program's own lines; a notice that the
// server ends the connection tells what never ran.
void Connection::on_notice(void* connection, const PGresult* notice) {
  if (ends_the_connection(pq().PQresultErrorField(notice, PG_DIAG_SQLSTATE))) {
    static_cast<Connection*>(connection)->ending_ = true;
  }
}

bool Connection::pipelines() const {
  return settings_.pipeline && conn_ && pq().PQserverVersion(conn_) >= 140000;
}

bool Connection::in_transaction() const {
  if (!conn_) return false;
  const PGTransactionStatusType status = pq().PQtransactionStatus(conn_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

void Connection::cancel_running() {
  PGcancel* cancel = conn_ ? pq().PQgetCancel(conn_) : nullptr;
  if (!cancel) return;
  // PQcancel waits for the server to close the request's connection, which a
  // frozen server never does: the thread waits, and the screen goes on.
  std::thread([cancel] {
    char why[256];
    pq().PQcancel(cancel, why, sizeof why);
    pq().PQfreeCancel(cancel);
  }).detach();
}

// Polled, to keep the screen's deadline. libpq leaves connect_timeout to the
// poller and gives up at a host that lets us in and then fails: each host
// gets its timeout here, and one that fails otherwise than for good is passed
// over by a new connection to the hosts after it.
Status Connection::connect(const std::vector<const char*>& keywords,
                           const std::vector<const char*>& values, const Deadline& by,
                           Notice* notice) {
  // What the hosts passed over said, as libpq says it of each host.
  std::string passed_over;
  std::string rest_host, rest_hostaddr, rest_port;
  bool rest = false;
  for (;;) {
    std::vector<const char*> k = keywords, v = values;
    // libpq takes a keyword's last value that is not empty: a list of empty
    // entries is left out, and the string's own stands.
    auto names_any = [](const std::string& list) {
      return list.find_first_not_of(',') != std::string::npos;
    };
    if (rest) {
      if (names_any(rest_host)) {
        k.push_back("host");
        v.push_back(rest_host.c_str());
      }
      if (names_any(rest_hostaddr)) {
        k.push_back("hostaddr");
        v.push_back(rest_hostaddr.c_str());
      }
      if (names_any(rest_port)) {
        k.push_back("port");
        v.push_back(rest_port.c_str());
      }
    }
    k.push_back(nullptr);
    v.push_back(nullptr);
    conn_ = pq().PQconnectStartParams(k.data(), v.data(), /*expand_dbname=*/1);
    if (!conn_) return Status::io_error("database: out of memory");
    if (const char* password = pq().PQpass(conn_); password && *password) {
      if (std::find(secrets_.begin(), secrets_.end(), password) == secrets_.end()) {
        secrets_.push_back(password);
      }
    }
    // Bad from the start: options that libpq cannot use, or every host refused
    // at once, which libpq says of each ("connection to server ... failed: ...").
    const bool bad = pq().PQstatus(conn_) == CONNECTION_BAD;
    if (bad &&
        std::string_view(pq().PQerrorMessage(conn_)).rfind("connection to server ", 0) != 0) {
      return Status::io_error(mask(passed_over + pq().PQerrorMessage(conn_), "connection failed"));
    }
    std::string invalid;
    const std::optional<std::chrono::seconds> timeout = connect_timeout(&invalid);
    if (!invalid.empty()) return Status::io_error(mask(invalid, "connection failed"));
    // SQLSTATEs tell a refusal for good from one for a while.
    pq().PQsetErrorVerbosity(conn_, PQERRORS_VERBOSE);
    const std::vector<Host> hosts = hosts_of(conn_);
    std::string host = pq().PQhost(conn_), port = pq().PQport(conn_);
    Deadline host_until;
    if (timeout) host_until = std::chrono::steady_clock::now() + *timeout;
    bool host_timed_out = false;
    // Before the first poll libpq waits to write, as after PGRES_POLLING_WRITING.
    PostgresPollingStatusType polled = bad ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (polled != PGRES_POLLING_FAILED) {
      if (polled == PGRES_POLLING_OK) {
        pq().PQsetErrorVerbosity(conn_, PQERRORS_DEFAULT);
        return Status::ok();
      }
      Deadline until = by;
      if (host_until && (!until || *host_until < *until)) until = host_until;
      if (notice && notice->tell && (!until || notice->at < *until)) until = notice->at;
      short revents = 0;
      const short events = polled == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      int ready = poll_until(pq().PQsocket(conn_), events, until, &revents);
      if (ready < 0) return Status::io_error(std::string("database: ") + std::strerror(errno));
      if (ready == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (notice && notice->tell && now >= notice->at) {
          auto tell = std::move(notice->tell);
          notice->tell = nullptr;
          tell();
          continue;
        }
        if (passed(by)) {
          for_now_ = true;
          return Status::io_error(no_answer());
        }
        if (host_until && now >= *host_until) {
          host_timed_out = true;
          break;
        }
        continue;
      }
      polled = pq().PQconnectPoll(conn_);
      // libpq went on to the next host by itself: that one has its own time.
      if (host != pq().PQhost(conn_) || port != pq().PQport(conn_)) {
        host = pq().PQhost(conn_);
        port = pq().PQport(conn_);
        if (timeout) host_until = std::chrono::steady_clock::now() + *timeout;
      }
    }
    bool for_good = false;
    std::string said = plain_message(pq().PQerrorMessage(conn_), &for_good);
    if (host_timed_out) {
      if (!said.empty() && said.back() != '\n') said.push_back('\n');
      said += "connection to server at \"" + host + "\", port " + port +
              " failed: timeout expired: no answer within " + std::to_string(timeout->count()) +
              " s\n";
    } else if (pq().PQconnectionNeedsPassword(conn_)) {
      for_good = true;
    }
    passed_over += said;
    const int at = host_now(conn_, hosts, 0);
    const std::size_t next = static_cast<std::size_t>(at) + 1;
    if (for_good || at < 0 || next >= hosts.size() ||
        (!names_any(join_list(hosts, next, &Host::host)) &&
         !names_any(join_list(hosts, next, &Host::hostaddr)))) {
      for_now_ = !for_good;
      return Status::io_error(mask(passed_over, "connection failed"));
    }
    rest_host = join_list(hosts, next, &Host::host);
    rest_hostaddr = join_list(hosts, next, &Host::hostaddr);
    rest_port = join_list(hosts, next, &Host::port);
    rest = true;
    close();
  }
}

// As libpq reads it: none where 0 or less, else 2 s at least. Where the value
// is no number, *invalid says so.
std::optional<std::chrono::seconds> Connection::connect_timeout(std::string* invalid) const {
  std::optional<std::chrono::seconds> timeout;
  PQconninfoOption* options = pq().PQconninfo(conn_);
  if (!options) return timeout;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") != 0 || !o->val || !*o->val) continue;
    char* end = nullptr;
    errno = 0;
    const long seconds = std::strtol(o->val, &end, 10);
    while (*end == ' ') ++end;
    if (errno != 0 || *end != '\0' || seconds > 24 * 3600 * 365L) {
      *invalid = std::string("invalid integer value \"") + o->val +
                 "\" for connection option \"connect_timeout\"";
    } else if (seconds > 0) {
      timeout = std::chrono::seconds(std::max(seconds, 2L));
    }
  }
  pq().PQconninfoFree(options);
  return timeout;
}

std::string Connection::no_answer() const {
  return "database: no answer from the server within " +
         std::to_string(settings_.screen_time ? settings_.screen_time->count() / 1000 : 0) + " s";
}

Reply Connection::lost(Reply::Kind kind, std::string message) {
  Reply reply(
      kind, mask(message, kind == Reply::Kind::not_sent ? "the statement could not be sent"
                                                        : "the connection to the server was lost"));
  close();
  return reply;
}

Reply Connection::run(const char* sql, std::initializer_list<Param> params,
                      const Deadline& deadline) {
  if (!conn_ || pq().PQstatus(conn_) != CONNECTION_OK) {
    close();
    return Reply(Reply::Kind::not_sent, "database: no connection to the server");
  }
  // Nothing is sent that could not be waited for: a COMMIT sent now would be
  // one whose outcome is never known.
  if (passed(deadline)) return Reply(Reply::Kind::not_sent, no_answer());
  if (!send(conn_, sql, std::vector<Param>(params))) {
    return lost(Reply::Kind::not_sent, pq().PQerrorMessage(conn_));
  }
  Reply reply = wait(deadline);
  if (reply.kind() == Reply::Kind::error && reply.sqlstate() == kReadOnlyTransaction) {
    // A standby's session (target_session_attrs=any): dropped, so that the
    // next connection finds a host that takes writes.
    writes_refused_ = true;
    close();
    return Reply(Reply::Kind::not_sent, reply.cause().message());
  }
  return reply;
}

std::vector<Reply> Connection::run(const Batch& batch, const Deadline& deadline) {
  std::vector<Reply> replies = run_batch(batch, deadline);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (replies[i].kind() != Reply::Kind::error || replies[i].sqlstate() != kReadOnlyTransaction) {
      continue;
    }
    // As in run(); what came after never ran.
    writes_refused_ = true;
    close();
    const std::string why = replies[i].cause().message();
    for (std::size_t j = i; j < replies.size(); ++j) replies[j] = Reply(Reply::Kind::not_sent, why);
    break;
  }
  return replies;
}

std::vector<Reply> Connection::run_batch(const Batch& batch, const Deadline& deadline) {
  const std::vector<Batch::Statement>& statements = batch.statements_;
  const std::size_t n = statements.size();
  std::vector<Reply> replies(n);
  auto all = [&](std::size_t from, Reply::Kind kind, const std::string& message) {
    for (std::size_t i = from; i < n; ++i) replies[i] = Reply(kind, message);
  };
  if (!conn_ || pq().PQstatus(conn_) != CONNECTION_OK) {
    close();
    all(0, Reply::Kind::not_sent, "database: no connection to the server");
    return replies;
  }
  if (!pipelines()) return run_one_by_one(batch, deadline);
  if (passed(deadline)) {
    all(0, Reply::Kind::not_sent, no_answer());
    return replies;
  }
  ending_ = false;
  bool queued = pq().PQenterPipelineMode(conn_) == 1;
  for (std::size_t i = 0; queued && i < n; ++i) {
    queued = send(conn_, statements[i].sql, statements[i].params) &&
             (!(statements[i].sync_after || i + 1 == n) || pq().PQpipelineSync(conn_) == 1);
  }
  if (!queued) {
    // libpq queues without sending, and refuses only where the connection
    // broke or memory ran out; what it had sent of the queue may have run.
    const std::string message =
        mask(pq().PQerrorMessage(conn_), "the statements could not be sent");
    close();
    all(0, Reply::Kind::lost, message);
    return replies;
  }
  const Deadline until = past_the_prompt(deadline);
  // No answer to statement `at`.
  auto broke = [&](std::size_t at, const Reply& failed) {
    if (failed.kind() == Reply::Kind::timed_out) {
      if (!batch.commit_ || *batch.commit_ < at) cancel_running();
      close();
      all(at, Reply::Kind::timed_out, failed.message_);
      return;
    }
    const bool ended = ending_;
    close();
    replies[at] = Reply(Reply::Kind::lost, failed.message_);
    if (ended) {
      all(at + 1, Reply::Kind::not_sent,
          "database: the server ended the connection before the statement ran");
    } else {
      all(at + 1, Reply::Kind::lost, failed.message_);
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    // A statement's results, up to the null that ends them; the first tells.
    bool first = true;
    for (;;) {
      Reply failed;
      if (!await_result(until, &failed)) {
        broke(i, failed);
        return replies;
      }
      PGresult* result = pq().PQgetResult(conn_);
      if (!result) break;
      const ExecStatusType status = pq().PQresultStatus(result);
      const char* state = pq().PQresultErrorField(result, PG_DIAG_SQLSTATE);
      if (status == PGRES_FATAL_ERROR &&
          (pq().PQstatus(conn_) != CONNECTION_OK || ends_the_connection(state))) {
        if (ends_the_connection(state)) ending_ = true;
        Reply why(Reply::Kind::lost,
                  mask(pq().PQresultErrorMessage(result), "the connection to the server was lost"));
        pq().PQclear(result);
        broke(i, why);
        return replies;
      }
      if (!first) {
        pq().PQclear(result);
        continue;
      }
      first = false;
      if (status == PGRES_PIPELINE_ABORTED) {
        pq().PQclear(result);
        replies[i] = Reply(Reply::Kind::skipped, "database: an earlier statement failed");
      } else {
        replies[i] = reply_of(result);
      }
    }
    if (!(statements[i].sync_after || i + 1 == n)) continue;
    // The segment's end: every statement of it was answered.
    Reply failed;
    if (!await_result(until, &failed)) {
      if (i + 1 < n) {
        broke(i + 1, failed);
      } else {
        close();
      }
      return replies;
    }
    PGresult* synced = pq().PQgetResult(conn_);
    if (synced) pq().PQclear(synced);
  }
  // A connection left in pipeline mode would send its next statement with no
  // end: of no further use.
  if (pq().PQexitPipelineMode(conn_) != 1 || pq().PQstatus(conn_) != CONNECTION_OK) close();
  return replies;
}

std::vector<Reply> Connection::run_one_by_one(const Batch& batch, const Deadline& deadline) {
  const std::vector<Batch::Statement>& statements = batch.statements_;
  std::vector<Reply> replies;
  bool skipping = false, broken = false;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const Batch::Statement& s = statements[i];
    if (broken) {
      replies.emplace_back(Reply::Kind::not_sent, "database: no connection to the server");
    } else if (skipping) {
      replies.emplace_back(Reply::Kind::skipped, "database: an earlier statement failed");
    } else if (!conn_ || pq().PQstatus(conn_) != CONNECTION_OK) {
      close();
      broken = true;
      replies.emplace_back(Reply::Kind::not_sent, "database: no connection to the server");
    } else if (passed(deadline)) {
      broken = true;
      replies.emplace_back(Reply::Kind::not_sent, no_answer());
    } else if (!send(conn_, s.sql, s.params)) {
      broken = true;
      replies.push_back(lost(Reply::Kind::not_sent, pq().PQerrorMessage(conn_)));
    } else {
      replies.push_back(wait(deadline, !batch.commit_ || *batch.commit_ != i));
      const Reply::Kind kind = replies.back().kind();
      broken = kind == Reply::Kind::lost || kind == Reply::Kind::timed_out;
      skipping = kind == Reply::Kind::error;
    }
    if (s.sync_after) skipping = false;
  }
  return replies;
}

std::chrono::steady_clock::duration Connection::time_at_prompt(
    std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const {
  if (!password_asked_) return {};
  const auto start = std::max(from, asked_from_);
  const auto end = std::min(to, asked_until_);
  return end > start ? end - start : std::chrono::steady_clock::duration::zero();
}

Deadline Connection::past_the_prompt(const Deadline& deadline) const {
  if (!deadline || !password_asked_ || !settings_.screen_time) return deadline;
  const bool ran = *deadline > asked_from_ && *deadline - *settings_.screen_time < asked_until_;
  return ran ? *deadline + (asked_until_ - asked_from_) : *deadline;
}

bool Connection::await_result(const Deadline& deadline, Reply* failed) {
  for (;;) {
    int flushed = pq().PQflush(conn_);
    if (flushed < 0) {
      *failed = Reply(Reply::Kind::lost,
                      mask(pq().PQerrorMessage(conn_), "the connection to the server was lost"));
      return false;
    }
    if (flushed == 0 && !pq().PQisBusy(conn_)) return true;
    short revents = 0;
    int ready =
        poll_until(pq().PQsocket(conn_), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)),
                   deadline, &revents);
    if (ready < 0) {
      *failed = Reply(Reply::Kind::lost,
                      mask(std::strerror(errno), "the connection to the server was lost"));
      return false;
    }
    if (ready == 0) {
      *failed = Reply(Reply::Kind::timed_out, no_answer());
      return false;
    }
    if ((revents & (POLLIN | POLLERR | POLLHUP)) && !pq().PQconsumeInput(conn_)) {
      *failed = Reply(Reply::Kind::lost,
                      mask(pq().PQerrorMessage(conn_), "the connection to the server was lost"));
      return false;
    }
  }
}

Reply Connection::reply_of(PGresult* result) {
  const ExecStatusType status = pq().PQresultStatus(result);
  Reply reply;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_COPY_IN &&
      status != PGRES_COPY_OUT) {
    const char* state = pq().PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char* primary = pq().PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    // Only the primary message: its detail may show the row's own bytes.
    reply = Reply(Reply::Kind::error,
                  mask(primary ? primary : pq().PQresultErrorMessage(result),
                       "the server refused a statement"),
                  state ? state : "");
  }
  reply.result_.reset(result);
  return reply;
}

Reply Connection::wait(const Deadline& given, bool may_cancel) {
  const Deadline deadline = past_the_prompt(given);
  Reply reply;
  bool have = false;
  for (;;) {
    Reply failed;
    if (!await_result(deadline, &failed)) {
      if (failed.kind() == Reply::Kind::timed_out && may_cancel) cancel_running();
      close();
      return failed;
    }
    PGresult* result = pq().PQgetResult(conn_);
    if (!result) break;
    ExecStatusType status = pq().PQresultStatus(result);
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT) return reply_of(result);
    bool failed_statement = status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
    if (failed_statement && pq().PQstatus(conn_) != CONNECTION_OK) {
      std::string message = pq().PQresultErrorMessage(result);
      pq().PQclear(result);
      return lost(Reply::Kind::lost, message);
    }
    // The first error of a string of statements is the one that tells.
    if (have && reply.kind() == Reply::Kind::error) {
      pq().PQclear(result);
      continue;
    }
    have = true;
    reply = reply_of(result);
  }
  if (pq().PQstatus(conn_) != CONNECTION_OK)
    return lost(Reply::Kind::lost, pq().PQerrorMessage(conn_));
  return reply;
}

Status Connection::put_copy(std::string_view data) {
  if (pq().PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) != 1) {
    return Status::io_error(mask(pq().PQerrorMessage(conn_), "the data could not be sent"));
  }
  return Status::ok();
}

Reply Connection::end_copy(const char* error) {
  if (pq().PQputCopyEnd(conn_, error) != 1)
    return lost(Reply::Kind::lost, pq().PQerrorMessage(conn_));
  return wait(std::nullopt);
}

bool Connection::get_copy(std::string* row, Reply* reply) {
  char* buffer = nullptr;
  int n = pq().PQgetCopyData(conn_, &buffer, /*async=*/0);
  if (n > 0) {
    row->assign(buffer, static_cast<std::size_t>(n));
    pq().PQfreemem(buffer);
    return true;
  }
  *reply = n == -1 ? wait(std::nullopt) : lost(Reply::Kind::lost, pq().PQerrorMessage(conn_));
  return false;
}

int Connection::backend_pid() const { return conn_ ? pq().PQbackendPID(conn_) : 0; }

}  // namespace bank
