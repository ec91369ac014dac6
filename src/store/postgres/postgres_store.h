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
    // How often a change is tried when the server finds that it could not be
    // serialized with another (or a deadlock), before it counts as failed.
    int attempts = 100;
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
  // that may not be read an io_error.
  Status check_readable() override;
  // The same check; the hold itself holds nothing: each lookup reads the
  // table as it is then.
  Status hold(std::unique_ptr<ReadHold>* out) override;
  // One statement, by the index: the first record of the account by seq. A
  // missing table holds no record; a table whose columns are of other types
  // than schema.h gives cannot be read (never converted).
  Lookup find(std::string_view zhanghu) override;
  // Whether a registration could write: the server reached, and every right
  // its change needs (to read the table, to lock its rows, to insert), or,
  // where there is no table yet, to create it. Brings nothing into being.
  Outcome check_appendable() override;

  // One SERIALIZABLE transaction: the first record of the account read with
  // its row locked (FOR UPDATE), `edit` applied, its edit written (UPDATE,
  // DELETE, INSERT; an append to a missing table creates the table in the
  // same transaction), COMMIT. A serialization failure or a deadlock is tried
  // again, with `edit` called anew, up to Options::attempts times within the
  // screen's time. A write that touches no row, or more than one (a trigger,
  // a rule or a row security policy of the table's), is a failed write,
  // rolled back. A connection that breaks at any step is made again and the
  // change run again from its start, `edit` deciding anew on the record as
  // it is then, until the screen's deadline; a commit whose answer never came
  // by then gives may_stand.
  Outcome change(std::string_view zhanghu, const Change& edit) override;

  // For tests and figures: the server process of the connection (0 when
  // there is none), and how many attempts all changes so far took beyond
  // their first.
  int backend_pid() const { return connection_.backend_pid(); }
  long retries() const { return retries_; }

 private:
  // One call of the store: its deadline, what is left of the screen's
  // time, and on its end the time it took counted against the screen.
  class Call;
  // What one attempt of a change came to: done (*outcome says how), to be
  // tried again (a collision; with the table to be created, or without), or
  // broken: the connection broke or gave no answer at some step, and a new
  // attempt on a new connection is the next step (*outcome says how the
  // change ends where none can be made: may_stand once its COMMIT was sent).
  enum class Step { done, retry, create, without_create, broken };
  Step attempt_once(std::string_view zhanghu, const Change& edit, bool create, const Deadline& by,
                    Outcome* outcome);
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
  void roll_back(const Deadline& by);

  Options options_;
  Connection connection_;
  long retries_ = 0;
  bool in_screen_ = false;
  std::chrono::steady_clock::duration left_{};  // of the screen's time
  Call* call_ = nullptr;                        // the call that runs now
  bool told_ = false;                           // this screen's wait was told
  std::optional<Status> failure_;               // this screen's last failure to connect
};

}  // namespace bank
