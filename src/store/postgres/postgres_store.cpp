// SPDX-License-Identifier: MIT
#include "store/postgres/postgres_store.h"

#include <random>
#include <thread>

#include "store/postgres/schema.h"

namespace bank {
namespace {

constexpr std::string_view kUndefinedTable = "42P01";
constexpr std::string_view kDuplicateTable = "42P07";
// A concurrent CREATE TABLE of the same name: its row type, or a catalog
// index, already taken by the other.
constexpr std::string_view kDuplicateObject = "42710";
constexpr std::string_view kUniqueViolation = "23505";
constexpr std::string_view kSerializationFailure = "40001";
constexpr std::string_view kDeadlock = "40P01";
constexpr std::string_view kDivisionByZero = "22012";
constexpr std::string_view kNoPrivilege = "42501";

constexpr const char* kBegin = "BEGIN ISOLATION LEVEL READ COMMITTED";
// The server's own limits, a second past the screen's deadline: a lock's wait,
// and a silent console's idle transaction. No statement_timeout: a COMMIT cut
// short in its wait for a standby would stand unreplicated.
constexpr const char* kLimits =
    "SELECT set_config('lock_timeout', $1, true), "
    "set_config('idle_in_transaction_session_timeout', $1, true)";
constexpr const char* kToken = "INSERT INTO yonghu_commits (token) VALUES ($1)";
// The table's oid (two schemas' banks never wait for each other) and the
// account's hash.
constexpr const char* kAccountLock =
    "SELECT pg_advisory_xact_lock(('yonghu'::regclass::oid::bigint << 32) | $1)";
constexpr const char* kCheck = "SELECT 1 FROM yonghu LIMIT 0";
constexpr const char* kFind =
    "SELECT mima, xingming, shenfenzheng, yue FROM yonghu WHERE zhanghu = $1 "
    "ORDER BY seq LIMIT 1";
constexpr const char* kLockFirst =
    "SELECT seq, ctid, mima, xingming, shenfenzheng, yue FROM yonghu WHERE zhanghu = $1 "
    "ORDER BY seq LIMIT 1 FOR UPDATE";
// Only the columns that change, so no other domain is checked; by seq and the
// locked row's ctid: at most one row, even where seq is not unique.
constexpr const char* kSetYue = "UPDATE yonghu SET yue = $3 WHERE seq = $1 AND ctid = $2";
constexpr const char* kSetMima = "UPDATE yonghu SET mima = $3 WHERE seq = $1 AND ctid = $2";
constexpr const char* kUpdate =
    "UPDATE yonghu SET zhanghu = $3, mima = $4, xingming = $5, shenfenzheng = $6, yue = $7 "
    "WHERE seq = $1 AND ctid = $2";
constexpr const char* kDelete = "DELETE FROM yonghu WHERE seq = $1 AND ctid = $2";
constexpr const char* kInsert =
    "INSERT INTO yonghu (zhanghu, mima, xingming, shenfenzheng, yue) VALUES ($1, $2, $3, $4, $5)";
// Between the write and COMMIT: fails (22012) where the table has a trigger,
// a rule, row security or children, which could make the write touch other
// than its row. The write's lock holds any of them off meanwhile.
constexpr const char* kPlain =
    "SELECT 1 / (relkind = 'r' AND NOT (relhasrules OR relhastriggers OR relrowsecurity OR "
    "relhassubclass))::int FROM pg_class WHERE oid = 'yonghu'::regclass";
// After an append, with a snapshot of its own: fails (22012) where a writer
// that takes no account lock added a record of the number meanwhile.
constexpr const char* kOnlyRecord =
    "SELECT 1 / (count(*) <= 1)::int FROM yonghu WHERE zhanghu = $1";
// No row lock, which would need the right to update the tokens; two pruners
// of the same tokens wait a moment for each other.
constexpr const char* kPrune =
    "DELETE FROM yonghu_commits WHERE token IN (SELECT token FROM yonghu_commits "
    "WHERE at < now() - interval '1 hour' ORDER BY at LIMIT 100)";
// The rights a registration's change needs: CREATE where there is no table,
// else SELECT and INSERT on its columns and UPDATE on one (for FOR UPDATE).
// Each asked alone: asked together, the server says whether any is held.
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

// FNV-1a, 32 bits: two accounts that share a hash only wait for each other.
std::int64_t account_key(std::string_view zhanghu) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : zhanghu) hash = (hash ^ c) * 16777619u;
  return hash;
}

// The table's schema, where it is not public and no setting named the path.
constexpr const char* kNotedSchema =
    "SELECT n.nspname::text, current_setting('search_path') FROM pg_class c "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = to_regclass('yonghu') "
    "AND n.nspname <> 'public' "
    "AND (SELECT source FROM pg_settings WHERE name = 'search_path') = 'default'";

const std::string kName = "database";

// The first row's record, its fields from column `mima` on in the table's order.
yonghu record_of(std::string_view zhanghu, const Reply& reply, int mima) {
  return yonghu{std::string(zhanghu), std::string(reply.field(0, mima)),
                std::string(reply.field(0, mima + 1)), std::string(reply.field(0, mima + 2)),
                reply.int32(0, mima + 3)};
}

// The columns that a statement reads, with their types' pg_type numbers.
struct Column {
  const char* name;
  unsigned type;
};
constexpr unsigned kBytea = 17;
constexpr unsigned kBigint = 20;
constexpr unsigned kInteger = 23;
constexpr unsigned kTid = 27;
constexpr unsigned kUuid = 2950;
constexpr Column kFound[] = {
    {"mima", kBytea}, {"xingming", kBytea}, {"shenfenzheng", kBytea}, {"yue", kInteger}};
constexpr Column kLocked[] = {{"seq", kBigint},     {"ctid", kTid},           {"mima", kBytea},
                              {"xingming", kBytea}, {"shenfenzheng", kBytea}, {"yue", kInteger}};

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
      {27, "tid"},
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

// Nothing is ever converted: a bigint balance read as an integer would show
// 100 for 4294967396, and a deposit would write that back.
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

// No answer: the connection broke or the deadline passed.
bool broken(const Reply& reply) {
  return reply.kind() == Reply::Kind::not_sent || reply.kind() == Reply::Kind::lost ||
         reply.kind() == Reply::Kind::timed_out;
}

// Whether the statement may have run though its answer never came.
bool in_doubt(const Reply& reply) {
  return reply.kind() == Reply::Kind::lost || reply.kind() == Reply::Kind::timed_out;
}

std::vector<Reply> none_sent(std::size_t n, const std::string& why) {
  std::vector<Reply> replies;
  for (std::size_t i = 0; i < n; ++i) replies.emplace_back(Reply::Kind::not_sent, why);
  return replies;
}

// In milliseconds: what is left of the deadline, and a second more.
std::string limit_of(const Deadline& by) {
  if (!by) return "0";
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*by - std::chrono::steady_clock::now());
  return std::to_string(std::max<std::int64_t>(left.count(), 1) + 1000);
}

Lookup looked_up(const Reply& reply, std::string_view zhanghu) {
  Lookup lookup;
  if (is(reply, kUndefinedTable)) return lookup;
  if (!reply.ok()) {
    lookup.status = reply.cause();
    return lookup;
  }
  lookup.status = shape(reply, kFound);
  if (!lookup.status.is_ok()) return lookup;
  if (reply.rows() > 0) {
    lookup.record = record_of(zhanghu, reply, 0);
  }
  return lookup;
}

Status checked(const Reply& reply) {
  if (reply.ok()) return Status::ok();
  if (is(reply, kUndefinedTable)) return Status::not_found(reply.cause().message());
  return reply.cause();
}

Outcome appendable(const Reply& reply) {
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

// With its result or the server's refusal.
bool answered(const Reply& reply) {
  return reply.kind() == Reply::Kind::done || reply.kind() == Reply::Kind::error;
}

thread_local std::minstd_rand random_numbers{std::random_device{}()};

class NoHold final : public ReadHold {
 public:
  Status close() override { return Status::ok(); }
};

// Random and growing, so that the transactions that collided do not collide
// again; none past the deadline.
bool pause_before(int attempt, const Deadline& by) {
  const int most_us = 1000 << std::min(attempt, 6);  // up to 64 ms
  auto pause = std::chrono::microseconds(random_numbers() % static_cast<unsigned>(most_us));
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
      store.told_wait_ = false;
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

  // Before connecting again: none, then 100 ms doubling to 1 s, so that a
  // server that comes back is found soon and one that stays away is not
  // pressed. False where it would end past the deadline.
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
  // Null until the call waits to connect again, and once the screen told it.
  Connection::Notice* notice() {
    if (!waiting_since_ || store_.told_wait_ || !store_.options_.on_wait) return nullptr;
    notice_.at = *waiting_since_ + std::chrono::seconds(1);
    notice_.tell = [this] {
      store_.told_wait_ = true;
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
                                       options_.screen_time, options_.pipeline}) {}

const std::string& PostgresStore::name() const { return kName; }

void PostgresStore::begin_screen() {
  in_screen_ = true;
  left_ = options_.screen_time;
  told_wait_ = false;
  failure_.reset();
  forget_answers();
}

void PostgresStore::forget_answers() {
  checked_.reset();
  found_for_.reset();
  found_.reset();
  appendable_.reset();
}

void PostgresStore::will_find(std::string_view zhanghu) { will_find_ = std::string(zhanghu); }

void PostgresStore::will_check_appendable() { will_check_appendable_ = true; }

void PostgresStore::tell_once(bool* told, const std::string& line) {
  if (*told) return;
  *told = true;
  if (options_.tell) options_.tell(line);
}

std::string PostgresStore::make_token() {
  static thread_local std::random_device device;
  std::string token(16, '\0');
  for (std::size_t i = 0; i < token.size(); i += 4) {
    const unsigned bits = device();
    for (std::size_t j = 0; j < 4; ++j) token[i + j] = static_cast<char>(bits >> (8 * j));
  }
  const auto ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  for (int i = 0; i < 6; ++i) token[i] = static_cast<char>(ms >> (8 * (5 - i)));
  token[6] = static_cast<char>(0x70 | (token[6] & 0x0f));  // version 7
  token[8] = static_cast<char>(0x80 | (token[8] & 0x3f));  // the variant of RFC 9562
  return token;
}

Status PostgresStore::connect(const Deadline& by) {
  for (;;) {
    Status s = connection_.open(by, call_ ? call_->notice() : nullptr);
    if (s.is_ok()) {
      failure_.reset();
      if (!schema_noted_) note_schema(by);
      return s;
    }
    // Past the deadline, what the screen last met tells more than the time.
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

std::vector<Reply> PostgresStore::first(const Batch& batch, const Deadline& by) {
  for (;;) {
    Status s = connect(by);
    if (!s.is_ok()) return none_sent(batch.size(), s.message());
    std::vector<Reply> replies = connection_.run(batch, by);
    bool broke = false;
    for (const Reply& reply : replies) {
      broke = broke || reply.kind() == Reply::Kind::not_sent || reply.kind() == Reply::Kind::lost;
    }
    if (!broke || !call_ || !call_->pause()) return replies;
    connection_.close();
  }
}

void PostgresStore::note_schema(const Deadline& by) {
  schema_noted_ = true;
  if (!options_.tell) return;
  Reply reply = connection_.run(kNotedSchema, by);
  if (!reply.ok() || reply.rows() == 0) return;
  options_.tell("database: the accounts are the table yonghu of the schema \"" +
                std::string(reply.field(0, 0)) + "\", which the search path (" +
                std::string(reply.field(0, 1)) +
                ") finds before public's; see \"The schema\" in man bank");
}

void PostgresStore::roll_back(const Deadline& by) {
  Reply reply = connection_.run("ROLLBACK", by);
  // A connection whose transaction cannot be ended is of no further use.
  if (!reply.ok()) connection_.close();
}

Status PostgresStore::check_readable() {
  Call call(*this);
  forget_answers();
  const std::optional<std::string> find = std::move(will_find_);
  const bool appendable_next = will_check_appendable_;
  will_find_.reset();
  will_check_appendable_ = false;
  Batch batch;
  batch.add(kCheck);
  if (find) batch.sync().add(kFind, {Param::bytes(*find)});
  if (appendable_next) batch.sync().add(kAppendable);
  std::vector<Reply> replies = first(batch, call.by);
  Status s = checked(replies[0]);
  checked_ = s;
  if (find && answered(replies[1])) {
    found_for_ = *find;
    found_ = looked_up(replies[1], *find);
  }
  if (appendable_next && answered(replies.back())) appendable_ = appendable(replies.back());
  return s;
}

Status PostgresStore::hold(std::unique_ptr<ReadHold>* out) {
  Status s;
  if (checked_) {
    // The check of a moment ago; its other answers stay for the next call.
    s = *checked_;
    checked_.reset();
  } else {
    will_find_.reset();
    will_check_appendable_ = false;
    s = check_readable();
    forget_answers();
  }
  if (s.is_ok()) *out = std::make_unique<NoHold>();
  return s;
}

Lookup PostgresStore::find(std::string_view zhanghu) {
  will_find_.reset();
  will_check_appendable_ = false;
  std::optional<Lookup> found = std::move(found_);
  const bool mine = found && found_for_ == zhanghu;
  forget_answers();
  if (mine) return std::move(*found);
  Call call(*this);
  return looked_up(first(kFind, {Param::bytes(zhanghu)}, call.by), zhanghu);
}

Outcome PostgresStore::check_appendable() {
  will_find_.reset();
  will_check_appendable_ = false;
  std::optional<Outcome> answer = std::move(appendable_);
  forget_answers();
  if (answer) return *answer;
  Call call(*this);
  return appendable(first(kAppendable, {}, call.by));
}

Outcome PostgresStore::transact(std::string_view zhanghu, const Decide& decide) {
  // One token for every attempt of this change.
  return transact(zhanghu, decide, make_token());
}

Outcome PostgresStore::change(std::string_view zhanghu, const Change& edit,
                              const std::string& token) {
  return change_by(edit, [&](const Decide& decide) { return transact(zhanghu, decide, token); });
}

Outcome PostgresStore::transact(std::string_view zhanghu, const Decide& decide,
                                const std::string& token) {
  will_find_.reset();
  will_check_appendable_ = false;
  forget_answers();
  Call call(*this);
  const Deadline& by = call.by;
  if (token != token_) {
    token_ = token;
    commit_sent_ = false;
    sent_edit_.reset();
  }
  bool create = false;
  Outcome outcome;
  int collisions = 0;
  for (;;) {
    const Step step = attempt_once(zhanghu, decide, token, create, by, &outcome);
    if (step == Step::done) return outcome;
    if (step == Step::broken) {
      // Again with its token, on a new connection to whichever host is primary.
      connection_.close();
      ++retries_;
      Status s = call.pause() ? connect(by) : Status::ok();
      if (s.is_ok() && std::chrono::steady_clock::now() < *by) continue;
      // No new connection in time: the cause is what the screen last met.
      if (!s.is_ok()) {
        outcome.cause = s;
      } else if (failure_) {
        outcome.cause = *failure_;
      }
      if (commit_sent_) outcome.kind = Outcome::Kind::may_stand;
      return outcome;
    }
    if (step == Step::create) create = true;
    if (step == Step::without_create) create = false;
    if (++collisions >= options_.attempts) break;
    ++retries_;
    if (!pause_before(collisions, by)) break;
  }
  // Every attempt collided with another transaction.
  if (outcome.cause.is_ok()) {
    outcome.cause = Status::io_error("database: the change could not be serialized with others");
  }
  outcome.kind = commit_sent_ ? Outcome::Kind::may_stand : Outcome::Kind::write_failed;
  return outcome;
}

PostgresStore::Step PostgresStore::attempt_once(std::string_view zhanghu, const Decide& decide,
                                                const std::string& token, bool create,
                                                const Deadline& by, Outcome* outcome) {
  auto failed = [&](Outcome::Kind kind, const Reply& reply) {
    *outcome = Outcome::of(kind, reply.cause());
    return Step::done;
  };
  // As `kind`, unless a COMMIT went unanswered.
  auto broke = [&](Outcome::Kind kind, const Reply& reply) {
    *outcome = Outcome::of(commit_sent_ ? Outcome::Kind::may_stand : kind, reply.cause());
    return Step::broken;
  };
  // The server refused a statement: the rest of its batch was skipped.
  auto refused = [&](Outcome::Kind kind, const Reply& reply) {
    roll_back(by);
    return failed(kind, reply);
  };
  // A collision with another transaction.
  auto again = [&](const Reply& reply) {
    *outcome = Outcome::of(Outcome::Kind::write_failed, reply.cause());
    roll_back(by);
    return Step::retry;
  };
  const bool tokened = create || commits_ != Commits::absent;
  if (commit_sent_ && !tokened) {
    // Nothing tells whether the COMMIT before was made: run again, the change
    // might be made twice.
    *outcome = Outcome::of(Outcome::Kind::may_stand, outcome->cause);
    return Step::done;
  }

  // The first round trip: up to the record, read and locked.
  Batch batch;
  batch.add(kBegin).add(kLimits, {Param::text(limit_of(by))});
  std::size_t creates = 0;
  if (create) {
    // The tables come into being with the record a registration adds, or
    // not at all.
    for (const char* sql :
         {schema::create_domains().c_str(), schema::create_table().c_str(), schema::create_index(),
          schema::create_commits(), schema::create_commits_index()}) {
      batch.add(sql);
      ++creates;
    }
  }
  if (tokened) batch.add(kToken, {Param::binary(kUuid, token)});
  batch.add(kAccountLock, {Param::int64(account_key(zhanghu))});
  batch.add(kLockFirst, {Param::bytes(zhanghu)});
  std::vector<Reply> replies = first(batch, by);
  std::size_t at = 0;
  const Reply& began = replies[at++];
  if (broken(began)) return broke(Outcome::Kind::open_failed, began);
  if (!began.ok()) return refused(Outcome::Kind::open_failed, began);
  const Reply& limited = replies[at++];
  if (broken(limited)) return broke(Outcome::Kind::open_failed, limited);
  if (!limited.ok()) return refused(Outcome::Kind::open_failed, limited);
  for (std::size_t c = 0; c < creates; ++c) {
    const Reply& made = replies[at++];
    if (broken(made)) return broke(Outcome::Kind::open_failed, made);
    if (is(made, kDuplicateTable) || is(made, kDuplicateObject) || is(made, kUniqueViolation) ||
        may_retry(made)) {
      roll_back(by);
      // Another console's tables: whether they take tokens is asked anew.
      commits_ = Commits::unknown;
      return Step::without_create;
    }
    if (!made.ok()) return refused(Outcome::Kind::open_failed, made);
  }
  if (tokened) {
    const Reply& tokens = replies[at++];
    if (broken(tokens)) return broke(Outcome::Kind::open_failed, tokens);
    if (is(tokens, kUniqueViolation)) {
      // An earlier attempt of this change committed: its answer was lost.
      roll_back(by);
      commit_sent_ = false;
      if (!sent_edit_) {
        *outcome = Outcome::of(Outcome::Kind::write_failed,
                               Status::io_error("database: the change's token is taken"));
        return Step::done;
      }
      *outcome = Outcome::of(Outcome::Kind::written);
      if (sent_edit_->kind() != Edit::Kind::remove) outcome->written = sent_edit_->record();
      return Step::done;
    }
    if (!create && (is(tokens, kUndefinedTable) || is(tokens, kNoPrivilege))) {
      // An older version's table, or a role not given the tokens: the changes
      // go without them.
      roll_back(by);
      commits_ = Commits::absent;
      no_tokens_why_ = tokens.cause().message();
      return attempt_once(zhanghu, decide, token, create, by, outcome);
    }
    if (may_retry(tokens)) return again(tokens);
    if (!tokens.ok()) return refused(Outcome::Kind::open_failed, tokens);
    // Whatever COMMIT an earlier attempt sent was not made: its token would
    // have failed this one.
    commits_ = Commits::present;
    commit_sent_ = false;
    sent_edit_.reset();
  }
  const Reply& lock = replies[at++];
  if (broken(lock)) return broke(Outcome::Kind::open_failed, lock);
  if (may_retry(lock)) return again(lock);
  // No table: the locked read, skipped, would have said so.
  const Reply& read = is(lock, kUndefinedTable) ? lock : replies[at];
  ++at;
  if (!lock.ok() && &read != &lock) return refused(Outcome::Kind::open_failed, lock);
  if (broken(read)) return broke(Outcome::Kind::open_failed, read);
  if (is(read, kUndefinedTable)) {
    // Only a decision that writes brings the table into being.
    roll_back(by);
    Decision decision = decide(std::nullopt);
    if (!decision.writes()) {
      *outcome = decision.unwritten();
      return Step::done;
    }
    return Step::create;
  }
  if (may_retry(read)) return again(read);
  if (!read.ok()) return refused(Outcome::Kind::open_failed, read);
  if (Status s = shape(read, kLocked); !s.is_ok()) {
    roll_back(by);
    *outcome = Outcome::of(Outcome::Kind::open_failed, s);
    return Step::done;
  }
  if (commits_ == Commits::absent && !create) {
    tell_once(&told_no_tokens_,
              no_tokens_why_ +
                  ": the changes go without their tokens in yonghu_commits, and one whose "
                  "COMMIT is not answered cannot be found made or not (bank --init adds the "
                  "table; the tellers need SELECT, INSERT, DELETE on it)");
  }
  std::optional<yonghu> record;
  std::int64_t seq = 0;
  std::string ctid;
  if (read.rows() > 0) {
    seq = read.int64(0, 0);
    ctid = std::string(read.field(0, 1));
    record = record_of(zhanghu, read, 2);
  }
  Decision decision = decide(record);
  if (!decision.writes()) {
    roll_back(by);
    *outcome = decision.unwritten();
    return Step::done;
  }
  const Edit& asked = decision.edit();

  // The second round trip: the write, and on a plain table the COMMIT.
  Batch write;
  const Param where_seq = Param::int64(seq), where_ctid = Param::binary(kTid, ctid);
  switch (asked.kind()) {
    case Edit::Kind::replace: {
      const yonghu& r = asked.record();
      if (r.zhanghu == record->zhanghu && r.mima == record->mima &&
          r.xingming == record->xingming && r.shenfenzheng == record->shenfenzheng) {
        write.add(kSetYue, {where_seq, where_ctid, Param::int32(r.yue)});
      } else if (r.zhanghu == record->zhanghu && r.xingming == record->xingming &&
                 r.shenfenzheng == record->shenfenzheng && r.yue == record->yue) {
        write.add(kSetMima, {where_seq, where_ctid, Param::bytes(r.mima)});
      } else {
        write.add(kUpdate,
                  {where_seq, where_ctid, Param::bytes(r.zhanghu), Param::bytes(r.mima),
                   Param::bytes(r.xingming), Param::bytes(r.shenfenzheng), Param::int32(r.yue)});
      }
      break;
    }
    case Edit::Kind::remove:
      write.add(kDelete, {where_seq, where_ctid});
      break;
    default: {
      const yonghu& r = asked.record();
      write.add(kInsert, {Param::bytes(r.zhanghu), Param::bytes(r.mima), Param::bytes(r.xingming),
                          Param::bytes(r.shenfenzheng), Param::int32(r.yue)});
      break;
    }
  }
  const bool appends = asked.kind() == Edit::Kind::append;
  // One statement at a time, COMMIT waits for the write's count anyway.
  const bool plain = !careful_ && connection_.pipelines();
  if (plain) write.add(kPlain);
  if (appends) write.add(kOnlyRecord, {Param::bytes(zhanghu)});
  const bool prune = tokened && pruning_ && options_.prune_every > 0 &&
                     random_numbers() % options_.prune_every == 0;
  std::optional<std::size_t> commit_at;
  if (plain) {
    commit_at = write.size();
    write.commit();
    if (prune) write.sync().add(kPrune);
  }
  replies = connection_.run(write, by);
  at = 0;
  const Reply& wrote = replies[at++];
  if (commit_at && in_doubt(replies[*commit_at])) {
    // The COMMIT went out with the write, and no answer came.
    commit_sent_ = true;
    sent_edit_ = asked;
    return broke(Outcome::Kind::may_stand, replies[*commit_at]);
  }
  if (broken(wrote)) return broke(Outcome::Kind::write_failed, wrote);
  if (may_retry(wrote)) return again(wrote);
  // The COMMIT was skipped: the transaction is rolled back.
  if (!wrote.ok()) return refused(Outcome::Kind::write_failed, wrote);
  if (plain) {
    const Reply& is_plain = replies[at++];
    if (broken(is_plain)) return broke(Outcome::Kind::write_failed, is_plain);
    if (is(is_plain, kDivisionByZero)) {
      // From now on each write's count is seen before COMMIT.
      roll_back(by);
      careful_ = true;
      return attempt_once(zhanghu, decide, token, create, by, outcome);
    }
    if (!is_plain.ok()) return refused(Outcome::Kind::write_failed, is_plain);
  }
  if (const long touched = wrote.touched(); touched != 1) {
    // A trigger, a rule or row security passed over the row (never on a
    // plain table, where COMMIT went with the write).
    if (!commit_at) roll_back(by);
    *outcome = Outcome::of(
        Outcome::Kind::write_failed,
        Status::io_error(touched > 1 ? "database: the change touched " + std::to_string(touched) +
                                           " rows, not one"
                                     : "database: the table's rules left the change unmade"));
    return Step::done;
  }
  if (appends) {
    const Reply& only = replies[at++];
    if (broken(only)) return broke(Outcome::Kind::write_failed, only);
    if (is(only, kDivisionByZero)) {
      // Another record of the account now: the edit is decided anew.
      *outcome = Outcome::of(Outcome::Kind::write_failed,
                             Status::io_error("database: the account was registered meanwhile"));
      roll_back(by);
      return Step::retry;
    }
    if (!only.ok()) return refused(Outcome::Kind::write_failed, only);
  }
  if (!commit_at) {
    // The third round trip, where the write's count had to be seen first.
    Batch commit;
    commit.commit();
    if (prune) commit.sync().add(kPrune);
    replies = connection_.run(commit, by);
    commit_at = 0;
  }
  const Reply& committed = replies[*commit_at];
  if (in_doubt(committed)) {
    commit_sent_ = true;
    sent_edit_ = asked;
    return broke(Outcome::Kind::may_stand, committed);
  }
  if (broken(committed)) return broke(Outcome::Kind::write_failed, committed);
  if (committed.kind() == Reply::Kind::error) {
    if (may_retry(committed)) return again(committed);
    return refused(Outcome::Kind::write_failed, committed);
  }
  if (committed.command() != "COMMIT") {
    *outcome = Outcome::of(Outcome::Kind::write_failed,
                           Status::io_error("database: the transaction was rolled back"));
    return Step::done;
  }
  if (prune && replies.size() > *commit_at + 1) {
    const Reply& pruned = replies[*commit_at + 1];
    if (pruned.kind() == Reply::Kind::error) {
      pruning_ = false;
      tell_once(&told_no_pruning_,
                pruned.cause().message() + ": old tokens in yonghu_commits are not pruned");
    }
  }
  *outcome = Outcome::of(Outcome::Kind::written);
  return Step::done;
}

}  // namespace bank
