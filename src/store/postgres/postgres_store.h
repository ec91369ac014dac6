// SPDX-License-Identifier: MIT
// The PostgreSQL store: the accounts in the table `yonghu` of a database
// (store/postgres/schema.h), which many consoles on many machines change at
// once. The table plays the user file: where the file would be missing the
// table is missing, and only a registration (or an administrator's import)
// creates it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/account_store.h"
#include "store/postgres/connection.h"

namespace bank {

class PostgresStore final : public AccountStore {
 public:
  struct Options {
    // The encoding in which the server's messages are to come: UTF-8, as
    // every text inside the program.
    std::string client_encoding = "UTF8";
    // How long one screen may wait for the server in all: every statement,
    // connection and retry of it, from its first statement on (the time its
    // user takes to answer is not counted). A screen whose server stops
    // answering ends within it; one whose connection breaks, or whose server
    // refuses us for a while (restarting, failing over to a standby), goes
    // on on a new connection, to whichever host is the primary then, when
    // one lets us in within it. Long enough for a failover manager to
    // promote a standby (pg_auto_failover, with the health checks that the
    // README gives, in about 13 s) and for a silent host to be found out.
    std::chrono::milliseconds screen_time{30000};
    // How often a change is tried when the server finds a deadlock (or that
    // it could not be serialized with another), before it counts as failed.
    int attempts = 100;
    // One change in this many prunes yonghu_commits of the tokens an hour
    // old, a hundred at most: a hundred each time keep up with the one that
    // each change adds.
    unsigned prune_every = 32;
    // Whether statements that go together go in one round trip (libpq's
    // pipeline mode) where the server is of PostgreSQL 14 or later; off, one
    // at a time, as to an older server: for the tests of that path.
    bool pipeline = true;
    // Where the store says, once a process, what is no failure of a screen
    // but an administrator should know: that the changes go without their
    // tokens (a table of an older version, without yonghu_commits, or a role
    // that may not write it), that old tokens are not pruned, or that the
    // search path finds a yonghu outside public that no setting chose. The line is
    // a cause's, "database: ...". None: said nowhere.
    std::function<void(const std::string& line)> tell;
    // Told once a screen, when it has waited a second to connect again
    // (the connection broke, or the server refused us for a while): the
    // store never prints, the dialogue says so.
    std::function<void()> on_wait;
  };
  // `conninfo` as given with --database. Connects at the first use.
  explicit PostgresStore(std::string conninfo, Options options);
  explicit PostgresStore(std::string conninfo) : PostgresStore(std::move(conninfo), Options()) {}

  // "database": the causes begin "database: ".
  const std::string& name() const override;
  // The calls from here to the next begin_screen() share one deadline,
  // Options::screen_time of waiting. Until the first, each call is a screen
  // of its own.
  void begin_screen() override;

  // A missing table is not_found, a server that cannot be reached or a table
  // that may not be read an io_error. With the lookup or the registration's
  // check that the screen said comes next (will_find, will_check_appendable)
  // in the same round trip: each a statement of its own, so that the
  // check's failure leaves it as it would be alone.
  Status check_readable() override;
  // The same check, or, right after check_readable(), its answer; the hold
  // itself holds nothing: each lookup reads the table as it is then.
  Status hold(std::unique_ptr<ReadHold>* out) override;
  void will_find(std::string_view zhanghu) override;
  void will_check_appendable() override;
  // One statement, by the index: the first record of the account by seq. A
  // missing table holds no record; a table whose columns are of other types
  // than schema.h gives cannot be read (never converted).
  Lookup find(std::string_view zhanghu) override;
  // Whether a registration could write: the server reached, and every right
  // its change needs (to read the table, to lock its rows, to insert), or,
  // where there is no table yet, to create it. Brings nothing into being.
  Outcome check_appendable() override;

  using AccountStore::change;
  // The change with the token given. Given again the token of the change
  // before it, which gave may_stand (its COMMIT went unanswered), it makes
  // that change exactly once: it reports it made, with the record its edit
  // asked for, where the COMMIT was made, and makes it anew (`edit` decides
  // on the record as it is then) where it was not; where that COMMIT is
  // still running, it waits for it to end.
  Outcome change(std::string_view zhanghu, const Change& edit, const std::string& token);

  // For tests and figures: the server process of the connection (0 when
  // there is none), and how many attempts all changes so far took beyond
  // their first.
  int backend_pid() const { return connection_.backend_pid(); }
  long retries() const { return retries_; }

  // A change's token: a uuid of 16 random bytes but for its first 6, the
  // time in milliseconds (the layout of UUIDv7), so that the tokens of a
  // moment sit side by side in the index of yonghu_commits.
  static std::string make_token();

 protected:
  // One READ COMMITTED transaction in two round trips. The first: BEGIN, the
  // server's own limits for it (SET LOCAL), the change's token into
  // yonghu_commits, the account's advisory lock, which every change of the
  // account takes (two registrations of one new number too, which no row
  // lock covers), and the first record of the account read with its row
  // locked (FOR UPDATE). Then `decide` is applied, and the second sends its
  // edit (UPDATE of the columns that change, DELETE, INSERT; an append to a
  // missing table creates the tables in the same transaction) with COMMIT. A
  // write that touches no row, or more than one (a trigger, a rule or a row
  // security policy of the table's), is a failed write, never committed: on
  // a table with any of those (found by the second round trip, which then
  // fails) the changes of the process send COMMIT only once the write's
  // count is seen, in a third. A deadlock is tried again, with `decide` called
  // anew, up to Options::attempts times within the screen's time. A
  // connection that breaks at any step, before COMMIT was sent or after, is
  // made again (to whichever host is the primary then) and the change run
  // again with its token, exactly once, `decide` deciding anew on the record
  // as it is then, until the screen's deadline; a commit whose answer never
  // came and that no new connection could resolve by then gives may_stand.
  Outcome transact(std::string_view zhanghu, const Decide& decide) override;

 private:
  Outcome transact(std::string_view zhanghu, const Decide& decide, const std::string& token);
  // One call of the store: its deadline, what is left of the screen's
  // time, and on its end the time it took counted against the screen.
  class Call;
  // What one attempt of a change came to.
  enum class Step {
    done,            // *outcome is the change's
    retry,           // a deadlock, or a record that a writer outside the
                     // program added meanwhile: tried again
    create,          // the table is missing and the edit appends: tried again,
                     // creating it
    without_create,  // another console created it meanwhile: tried again
                     // without creating
    broken,          // the connection broke or the deadline passed, before
                     // COMMIT was sent or after: *outcome says why, as
                     // open_failed (before the record was read), write_failed,
                     // or may_stand where commit_sent_
  };
  // One attempt of the change whose token is `token`. Called again with the
  // same token, on a new connection, after Step::broken, it makes the change
  // exactly once: the token is the transaction's first write, its key
  // unique, so an attempt whose earlier one committed fails on it (and
  // reports the change made, with the record that attempt's edit asked
  // for), and one whose earlier one is still running waits for it to end.
  // Without yonghu_commits (Commits::absent) nothing can tell: an attempt
  // after a COMMIT in doubt gives may_stand and runs nothing.
  Step attempt_once(std::string_view zhanghu, const Decide& decide, const std::string& token,
                    bool create, const Deadline& by, Outcome* outcome);
  // Makes sure there is a connection, connecting again while the server
  // refuses us for a while, with pauses between, until `by`. Where it fails
  // past the deadline, the cause is the screen's last failure to connect, if
  // any, rather than the deadline itself.
  Status connect(const Deadline& by);
  // Runs the first statement of an operation, on a connection opened where
  // there was none; where the connection turns out to have broken (a server
  // restarted, a backend ended, a failover), on a new one, again and again
  // until `by`: nothing of the operation has run.
  Reply first(const char* sql, std::initializer_list<Param> params, const Deadline& by);
  // The same for an operation's first batch, which writes nothing that
  // stays: sent again whole.
  std::vector<Reply> first(const Batch& batch, const Deadline& by);
  void roll_back(const Deadline& by);
  // What check_readable() keeps for the calls that come right after it.
  void forget_answers();
  // Says `line` once for each of the things that are told once.
  void tell_once(bool* told, const std::string& line);
  // Tells, once a process, where the search path finds a yonghu outside
  // public that no setting chose (a schema named as the role).
  void note_schema(const Deadline& by);

  Options options_;
  Connection connection_;
  long retries_ = 0;
  bool schema_noted_ = false;
  bool in_screen_ = false;
  std::chrono::steady_clock::duration left_{};  // of the screen's time
  Call* call_ = nullptr;                        // the call that runs now
  bool told_wait_ = false;                      // this screen's wait was told
  // The screen's last failure to connect, since its last connection.
  std::optional<Status> failure_;

  // Of the change in progress: whether an attempt's COMMIT was sent and
  // never answered, not since disproved by a later attempt whose token went
  // in (a change given up now may stand); and that attempt's edit.
  bool commit_sent_ = false;
  std::optional<Edit> sent_edit_;
  std::string token_;  // the last change's

  // Whether yonghu_commits can take the tokens: unknown until a change
  // tries; absent where it is missing or the role may not insert into it.
  enum class Commits { unknown, present, absent };
  Commits commits_ = Commits::unknown;
  std::string no_tokens_why_;  // the server's word, where absent
  // A table with a trigger, a rule, row security or children: each write's
  // count is seen before COMMIT is sent.
  bool careful_ = false;
  bool pruning_ = true;
  bool told_no_tokens_ = false, told_no_pruning_ = false;

  // The screen's next calls, as told; and what check_readable() answered of
  // them, for those calls.
  std::optional<std::string> will_find_;
  bool will_check_appendable_ = false;
  std::optional<Status> checked_;
  std::optional<std::string> found_for_;
  std::optional<Lookup> found_;
  std::optional<Outcome> appendable_;
};

}  // namespace bank
