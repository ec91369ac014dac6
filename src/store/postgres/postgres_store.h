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
    // answering ends within it.
    std::chrono::milliseconds screen_time{25000};
    // How often a change is tried when the server finds that it could not be
    // serialized with another (or a deadlock), before it counts as failed.
    int attempts = 100;
    // Told once, at the first connection, a line for standard error where
    // the table is not the one an administrator would expect: where no
    // setting names a search path and PostgreSQL's default one finds a
    // yonghu before public's (a schema named as the role, which whoever may
    // create schemas in the database can make).
    std::function<void(const std::string& line)> on_note;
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

  // For tests and figures: the server process of the connection (0 when
  // there is none), and how many attempts all changes so far took beyond
  // their first.
  int backend_pid() const { return connection_.backend_pid(); }
  long retries() const { return retries_; }

 protected:
  // One SERIALIZABLE transaction: the first record of the account read with
  // its row locked (FOR UPDATE), `decide` applied, what it decides written (UPDATE,
  // DELETE, INSERT; an append to a missing table creates the table in the
  // same transaction), COMMIT. A serialization failure or a deadlock is tried
  // again, with `decide` called anew, up to Options::attempts times within the
  // screen's time. A write that touches no row, or more than one (a trigger,
  // a rule or a row security policy of the table's), is a failed write,
  // rolled back. A commit whose answer never came gives may_stand.
  Outcome transact(std::string_view zhanghu, const Decide& decide) override;

 private:
  // One call of the store: its deadline, what is left of the screen's
  // time, and on its end the time it took counted against the screen.
  class Call;
  enum class Step { done, retry, create, without_create };
  Step attempt_once(std::string_view zhanghu, const Decide& decide, bool create, const Deadline& by,
                    Outcome* outcome);
  // Runs the first statement of an operation, on a connection opened where
  // there was none; where the kept connection turns out to have broken
  // meanwhile (a server restarted, a backend ended), on a new one, once.
  Reply first(const char* sql, std::initializer_list<Param> params, const Deadline& by);
  void roll_back(const Deadline& by);
  // Options::on_note's line, where it is due.
  void note_schema(const Deadline& by);

  Options options_;
  Connection connection_;
  long retries_ = 0;
  bool schema_noted_ = false;
  bool in_screen_ = false;
  std::chrono::steady_clock::duration left_{};  // of the screen's time
};

}  // namespace bank
