// SPDX-License-Identifier: MIT
#include "store/postgres/postgres_store.h"

#include <random>
#include <thread>

#include "store/postgres/schema.h"

namespace bank {
namespace {

// SQLSTATEs the store acts on.
constexpr std::string_view kUndefinedTable = "42P01";
constexpr std::string_view kDuplicateTable = "42P07";
// A concurrent CREATE TABLE of the same name, as the catalog finds it: its
// row type, or a unique index of the catalog, already taken by the other.
constexpr std::string_view kDuplicateObject = "42710";
constexpr std::string_view kUniqueViolation = "23505";
constexpr std::string_view kSerializationFailure = "40001";
constexpr std::string_view kDeadlock = "40P01";

constexpr const char* kBegin = "BEGIN ISOLATION LEVEL SERIALIZABLE";
constexpr const char* kCheck = "SELECT 1 FROM yonghu LIMIT 0";
constexpr const char* kFind =
    "SELECT mima, xingming, shenfenzheng, yue FROM yonghu WHERE zhanghu = $1 "
    "ORDER BY seq LIMIT 1";
constexpr const char* kLockFirst =
    "SELECT seq, mima, xingming, shenfenzheng, yue FROM yonghu WHERE zhanghu = $1 "
    "ORDER BY seq LIMIT 1 FOR UPDATE";
constexpr const char* kUpdate =
    "UPDATE yonghu SET zhanghu = $2, mima = $3, xingming = $4, shenfenzheng = $5, yue = $6 "
    "WHERE seq = $1";
constexpr const char* kDelete = "DELETE FROM yonghu WHERE seq = $1";
constexpr const char* kInsert =
    "INSERT INTO yonghu (zhanghu, mima, xingming, shenfenzheng, yue) VALUES ($1, $2, $3, $4, $5)";
// What a registration's change needs: to create the table where there is
// none; else to read the columns that its locked read reads (and orders and
// finds by), to lock the row (FOR UPDATE needs UPDATE on a column) and to
// insert the new record's columns. Each right is asked alone: asked for
// together, the server answers whether any of them is held.
constexpr const char* kAppendable =
    "SELECT CASE WHEN to_regclass('yonghu') IS NULL THEN "
    "CASE WHEN current_schema() IS NULL THEN 'no schema' "
    "WHEN has_schema_privilege(current_schema(), 'CREATE') THEN 'ok' ELSE 'create' END "
    "WHEN NOT (SELECT bool_and(has_column_privilege('yonghu', c, 'SELECT')) FROM "
    "unnest(ARRAY['seq', 'zhanghu', 'mima', 'xingming', 'shenfenzheng', 'yue']) c) THEN 'select' "
    "WHEN NOT (SELECT bool_and(has_column_privilege('yonghu', c, 'INSERT')) FROM "
    "unnest(ARRAY['zhanghu', 'mima', 'xingming', 'shenfenzheng', 'yue']) c) THEN 'insert' "
    "WHEN NOT has_any_column_privilege('yonghu', 'UPDATE') THEN 'update' "
    "ELSE 'ok' END";

const std::string kName = "database";

// The columns that a statement reads, with the types that schema.h gives
// them (the catalog's numbers, pg_type).
struct Column {
  const char* name;
  unsigned type;
};
constexpr unsigned kBytea = 17;
constexpr unsigned kBigint = 20;
constexpr unsigned kInteger = 23;
constexpr Column kFound[] = {
    {"mima", kBytea}, {"xingming", kBytea}, {"shenfenzheng", kBytea}, {"yue", kInteger}};
constexpr Column kLocked[] = {{"seq", kBigint},
                              {"mima", kBytea},
                              {"xingming", kBytea},
                              {"shenfenzheng", kBytea},
                              {"yue", kInteger}};

std::string type_name(unsigned type) {
  struct Name {
    unsigned type;
    const char* name;
  };
  static constexpr Name kNames[] = {
      {16, "boolean"},
      {17, "bytea"},
      {18, "\"char\""},
      {19, "name"},
      {20, "bigint"},
      {21, "smallint"},
      {23, "integer"},
      {25, "text"},
      {26, "oid"},
      {114, "json"},
      {700, "real"},
      {701, "double precision"},
      {1042, "character"},
      {1043, "character varying"},
      {1082, "date"},
      {1114, "timestamp without time zone"},
      {1184, "timestamp with time zone"},
      {1700, "numeric"},
      {2950, "uuid"},
      {3802, "jsonb"},
  };
  for (const Name& n : kNames) {
    if (n.type == type) return n.name;
  }
  return "of the type numbered " + std::to_string(type);
}

// A result is read only where its columns are of the table's own types: a
// bigint or numeric balance read as an integer would show 100 for
// 4294967396, and a deposit would write the misread value back. Nothing is
// ever converted.
template <std::size_t N>
Status shape(const Reply& reply, const Column (&columns)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    const unsigned type = reply.type(static_cast<int>(i));
    if (type != columns[i].type) {
      return Status::io_error(std::string("database: column ") + columns[i].name +
                              " of table yonghu is " + type_name(type) + ", not " +
                              type_name(columns[i].type));
    }
  }
  return Status::ok();
}

bool is(const Reply& reply, std::string_view sqlstate) {
  return reply.kind() == Reply::Kind::error && reply.sqlstate() == sqlstate;
}

bool may_retry(const Reply& reply) {
  return is(reply, kSerializationFailure) || is(reply, kDeadlock);
}

class NoHold final : public ReadHold {
 public:
  Status close() override { return Status::ok(); }
};

// A pause before another attempt, growing with the attempts and random, so
// that the transactions that collided do not collide again; none past the
// deadline.
bool pause_before(int attempt, const Deadline& by) {
  thread_local std::minstd_rand random{std::random_device{}()};
  const int most_us = 1000 << std::min(attempt, 6);  // up to 64 ms
  auto pause = std::chrono::microseconds(random() % static_cast<unsigned>(most_us));
  if (by && std::chrono::steady_clock::now() + pause >= *by) return false;
  std::this_thread::sleep_for(pause);
  return true;
}

}  // namespace

class PostgresStore::Call {
 public:
  explicit Call(PostgresStore& store) : store_(store), started_(std::chrono::steady_clock::now()) {
    if (!store.in_screen_) {
      store.left_ = store.options_.screen_time;
      store.told_ = false;
      store.failure_.reset();
    }
    by = started_ + store.left_;
    store.call_ = this;
  }
  ~Call() {
    const auto now = std::chrono::steady_clock::now();
    const auto took = now - started_ - store_.connection_.time_at_prompt(started_, now);
    store_.left_ = std::max(store_.left_ - took, std::chrono::steady_clock::duration::zero());
    store_.call_ = nullptr;
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Before connecting again, where the connection broke or the server
  // refused us for a while: at once the first time, then after 100 ms,
  // doubling to 1 s, so that a server that comes back is found soon and one
  // that stays away is not pressed. False where the pause would end past
  // the deadline.
  bool pause() {
    const auto now = std::chrono::steady_clock::now();
    if (!waiting_since_) waiting_since_ = now;
    const auto pause = pauses_ == 0 ? std::chrono::milliseconds(0)
                                    : std::min<std::chrono::milliseconds>(
                                          std::chrono::milliseconds(100 << (pauses_ - 1)),
                                          std::chrono::seconds(1));
    pauses_ = std::min(pauses_ + 1, 5);
    if (by && now + pause >= *by) return false;
    if (Connection::Notice* n = notice(); n && n->at < now + pause) {
      if (n->at > now) std::this_thread::sleep_until(n->at);
      auto tell = std::move(n->tell);
      tell();
    }
    std::this_thread::sleep_until(now + pause);
    return true;
  }
  // What is to be told once the call has waited a second to connect again:
  // null before it waits, and once the screen has told it.
  Connection::Notice* notice() {
    if (!waiting_since_ || store_.told_ || !store_.options_.on_wait) return nullptr;
    notice_.at = *waiting_since_ + std::chrono::seconds(1);
    notice_.tell = [this] {
      store_.told_ = true;
      store_.options_.on_wait();
    };
    return &notice_;
  }

  Deadline by;

 private:
  PostgresStore& store_;
  std::chrono::steady_clock::time_point started_;
  int pauses_ = 0;
  std::optional<std::chrono::steady_clock::time_point> waiting_since_;
  Connection::Notice notice_;
};

PostgresStore::PostgresStore(std::string conninfo, Options options)
    : options_(std::move(options)),
      connection_(Connection::Settings{std::move(conninfo), options_.client_encoding,
                                       options_.screen_time}) {}

const std::string& PostgresStore::name() const { return kName; }

void PostgresStore::begin_screen() {
  in_screen_ = true;
  left_ = options_.screen_time;
  told_ = false;
  failure_.reset();
}

Status PostgresStore::connect(const Deadline& by) {
  for (;;) {
    Status s = connection_.open(by, call_ ? call_->notice() : nullptr);
    if (s.is_ok()) return s;
    // Once the deadline has passed, what the screen last met tells more
    // than that it ran out of time.
    if (connection_.refused_for_now() && by && std::chrono::steady_clock::now() >= *by &&
        failure_) {
      return *failure_;
    }
    failure_ = s;
    if (!connection_.refused_for_now() || !call_ || !call_->pause()) return s;
  }
}

Reply PostgresStore::first(const char* sql, std::initializer_list<Param> params,
                           const Deadline& by) {
  for (;;) {
    Status s = connect(by);
    if (!s.is_ok()) return Reply(Reply::Kind::not_sent, s.message());
    Reply reply = connection_.run(sql, params, by);
    const bool broken = reply.kind() == Reply::Kind::not_sent || reply.kind() == Reply::Kind::lost;
    if (!broken || !call_ || !call_->pause()) return reply;
    connection_.close();
  }
}

void PostgresStore::roll_back(const Deadline& by) {
  Reply reply = connection_.run("ROLLBACK", by);
  // A connection whose transaction cannot be ended is of no further use.
  if (!reply.ok()) connection_.close();
}

Status PostgresStore::check_readable() {
  Call call(*this);
  Reply reply = first(kCheck, {}, call.by);
  if (reply.ok()) return Status::ok();
  if (is(reply, kUndefinedTable)) return Status::not_found(reply.cause().message());
  return reply.cause();
}

Status PostgresStore::hold(std::unique_ptr<ReadHold>* out) {
  Status s = check_readable();
  if (s.is_ok()) *out = std::make_unique<NoHold>();
  return s;
}

Lookup PostgresStore::find(std::string_view zhanghu) {
  Call call(*this);
  Lookup lookup;
  Reply reply = first(kFind, {Param::bytes(zhanghu)}, call.by);
  if (is(reply, kUndefinedTable)) return lookup;
  if (!reply.ok()) {
    lookup.status = reply.cause();
    return lookup;
  }
  lookup.status = shape(reply, kFound);
  if (!lookup.status.is_ok()) return lookup;
  if (reply.rows() > 0) {
    lookup.record =
        yonghu{std::string(zhanghu), std::string(reply.field(0, 0)), std::string(reply.field(0, 1)),
               std::string(reply.field(0, 2)), reply.int32(0, 3)};
  }
  return lookup;
}

Outcome PostgresStore::check_appendable() {
  Call call(*this);
  Reply reply = first(kAppendable, {}, call.by);
  if (!reply.ok()) return Outcome::of(Outcome::Kind::open_failed, reply.cause());
  const std::string_view answer = reply.field(0, 0);
  if (answer == "ok") return {};
  std::string why = answer == "select"   ? "permission denied to read table yonghu"
                    : answer == "update" ? "permission denied to update table yonghu"
                    : answer == "insert" ? "permission denied to insert into table yonghu"
                    : answer == "create" ? "permission denied to create table yonghu"
                                         : "no schema to create table yonghu in";
  return Outcome::of(Outcome::Kind::open_failed, Status::io_error("database: " + why));
}

Outcome PostgresStore::change(std::string_view zhanghu, const Change& edit) {
  Call call(*this);
  const Deadline& by = call.by;
  bool create = false;
  // Whether an attempt's COMMIT was sent and its answer never came.
  bool in_doubt = false;
  Outcome outcome;
  int collisions = 0;
  for (;;) {
    const Step step = attempt_once(zhanghu, edit, create, by, &outcome);
    if (step == Step::done) return outcome;
    if (step == Step::broken) {
      in_doubt = in_doubt || outcome.kind == Outcome::Kind::may_stand;
      connection_.close();
      ++retries_;
      Status s = call.pause() ? connect(by) : Status::ok();
      if (s.is_ok() && std::chrono::steady_clock::now() < *by) continue;
      // No new connection within the screen's time: the change fails where
      // its attempt broke, with what the screen last met.
      if (!s.is_ok()) {
        outcome.cause = s;
      } else if (failure_) {
        outcome.cause = *failure_;
      }
      if (in_doubt) outcome.kind = Outcome::Kind::may_stand;
      return outcome;
    }
    if (step == Step::create) create = true;
    if (step == Step::without_create) create = false;
    if (++collisions >= options_.attempts) break;
    ++retries_;
    if (!pause_before(collisions, by)) break;
  }
  // Every attempt collided with another transaction: the change failed, and
  // nothing of it was kept.
  if (outcome.cause.is_ok()) {
    outcome.cause = Status::io_error("database: the change could not be serialized with others");
  }
  outcome.kind = in_doubt ? Outcome::Kind::may_stand : Outcome::Kind::write_failed;
  return outcome;
}

PostgresStore::Step PostgresStore::attempt_once(std::string_view zhanghu, const Change& edit,
                                                bool create, const Deadline& by, Outcome* outcome) {
  auto failed = [&](Outcome::Kind kind, const Reply& reply) {
    *outcome = Outcome::of(kind, reply.cause());
    return Step::done;
  };
  // The connection broke, or gave no answer: a new attempt on a new one,
  // or, where none can be made, `kind`.
  auto broke = [&](Outcome::Kind kind, const Reply& reply) {
    *outcome = Outcome::of(kind, reply.cause());
    return Step::broken;
  };
  auto broken = [](const Reply& reply) {
    return reply.kind() == Reply::Kind::not_sent || reply.kind() == Reply::Kind::lost ||
           reply.kind() == Reply::Kind::timed_out;
  };
  // A collision with another transaction: the server rolled this one back,
  // or will on the ROLLBACK.
  auto again = [&](const Reply& reply) {
    *outcome = Outcome::of(Outcome::Kind::write_failed, reply.cause());
    roll_back(by);
    return Step::retry;
  };
  Reply reply = first(kBegin, {}, by);
  if (broken(reply)) return broke(Outcome::Kind::open_failed, reply);
  if (!reply.ok()) return failed(Outcome::Kind::open_failed, reply);
  if (create) {
    // The table comes into being with the record that a registration adds,
    // or not at all. Another console's registration may have made it since
    // it was found missing: then this one goes on without.
    for (const char* sql : {schema::create_table().c_str(), schema::create_index()}) {
      reply = connection_.run(sql, by);
      if (is(reply, kDuplicateTable) || is(reply, kDuplicateObject) ||
          is(reply, kUniqueViolation) || may_retry(reply)) {
        roll_back(by);
        return Step::without_create;
      }
      if (broken(reply)) return broke(Outcome::Kind::open_failed, reply);
      if (!reply.ok()) {
        roll_back(by);
        return failed(Outcome::Kind::open_failed, reply);
      }
    }
  }
  reply = connection_.run(kLockFirst, {Param::bytes(zhanghu)}, by);
  if (is(reply, kUndefinedTable)) {
    // No table holds no record; only an append may bring it into being.
    roll_back(by);
    const std::optional<yonghu> none;
    Edit asked = edit(none);
    if (std::optional<Outcome> unwritten = unwritten_outcome(asked, none)) {
      *outcome = *unwritten;
      return Step::done;
    }
    return Step::create;
  }
  if (may_retry(reply)) return again(reply);
  if (broken(reply)) return broke(Outcome::Kind::open_failed, reply);
  if (!reply.ok()) {
    roll_back(by);
    return failed(Outcome::Kind::open_failed, reply);
  }
  if (Status s = shape(reply, kLocked); !s.is_ok()) {
    roll_back(by);
    *outcome = Outcome::of(Outcome::Kind::open_failed, s);
    return Step::done;
  }
  std::optional<yonghu> record;
  std::int64_t seq = 0;
  if (reply.rows() > 0) {
    seq = reply.int64(0, 0);
    record =
        yonghu{std::string(zhanghu), std::string(reply.field(0, 1)), std::string(reply.field(0, 2)),
               std::string(reply.field(0, 3)), reply.int32(0, 4)};
  }
  Edit asked = edit(record);
  if (std::optional<Outcome> unwritten = unwritten_outcome(asked, record)) {
    roll_back(by);
    *outcome = *unwritten;
    return Step::done;
  }
  switch (asked.kind()) {
    case Edit::Kind::replace: {
      const yonghu& r = asked.record();
      reply = connection_.run(
          kUpdate,
          {Param::int64(seq), Param::bytes(r.zhanghu), Param::bytes(r.mima),
           Param::bytes(r.xingming), Param::bytes(r.shenfenzheng), Param::int32(r.yue)},
          by);
      break;
    }
    case Edit::Kind::remove:
      reply = connection_.run(kDelete, {Param::int64(seq)}, by);
      break;
    default: {
      const yonghu& r = asked.record();
      reply =
          connection_.run(kInsert,
                          {Param::bytes(r.zhanghu), Param::bytes(r.mima), Param::bytes(r.xingming),
                           Param::bytes(r.shenfenzheng), Param::int32(r.yue)},
                          by);
      break;
    }
  }
  if (may_retry(reply)) return again(reply);
  if (broken(reply)) return broke(Outcome::Kind::write_failed, reply);
  if (!reply.ok()) {
    // The COMMIT was never sent, so the server keeps nothing of it.
    roll_back(by);
    return failed(Outcome::Kind::write_failed, reply);
  }
  if (const long touched = reply.touched(); touched != 1) {
    // A trigger that returned NULL, a DO INSTEAD rule or a row security
    // policy made the statement pass over the row: what the screen would
    // report was never made.
    roll_back(by);
    *outcome = Outcome::of(
        Outcome::Kind::write_failed,
        Status::io_error(touched > 1 ? "database: the change touched " + std::to_string(touched) +
                                           " rows, not one"
                                     : "database: the table's rules left the change unmade"));
    return Step::done;
  }
  reply = connection_.run("COMMIT", by);
  switch (reply.kind()) {
    case Reply::Kind::done:
      break;
    case Reply::Kind::error:
      if (may_retry(reply)) return again(reply);
      roll_back(by);
      return failed(Outcome::Kind::write_failed, reply);
    case Reply::Kind::not_sent:
      return broke(Outcome::Kind::write_failed, reply);
    case Reply::Kind::lost:
    case Reply::Kind::timed_out:
      // The COMMIT was sent and its answer never came: the server may have
      // made the change.
      return broke(Outcome::Kind::may_stand, reply);
  }
  if (reply.command() != "COMMIT") {
    *outcome = Outcome::of(Outcome::Kind::write_failed,
                           Status::io_error("database: the transaction was rolled back"));
    return Step::done;
  }
  *outcome = Outcome::of(Outcome::Kind::written);
  if (asked.kind() != Edit::Kind::remove) outcome->written = asked.record();
  return Step::done;
}

}  // namespace bank
