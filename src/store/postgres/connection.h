// SPDX-License-Identifier: MIT
// One connection to the PostgreSQL server, the only code of the program that
// speaks to libpq. It is opened at its first use and kept for the process; one
// that broke is opened anew at the start of the next operation, never in the
// middle of a transaction. Every statement is sent with its parameters apart
// from its text (no byte that a user typed is ever part of an SQL text), the
// bytes of a field in binary, as libpq's unnamed statement: nothing is kept
// on the server from one transaction to the next (no session setting, no
// named prepared statement), so that a pooler in transaction mode may hand
// each transaction another server connection. Statements that go together
// are sent together, in libpq's pipeline mode, and answered in one round
// trip. Connecting and every statement are waited for against the deadline
// that the caller gives: a screen's, which all its statements and connections
// share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

struct pg_conn;
struct pg_result;

namespace bank {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A parameter of a statement, in libpq's binary form.
class Param {
 public:
  static Param bytes(std::string_view bytes);
  static Param int32(std::int32_t value);
  static Param int64(std::int64_t value);
  static Param text(std::string_view text);
  // A value of the server's type numbered `oid`, in that type's binary form,
  // as a result gave it (a tid, a uuid).
  static Param binary(unsigned oid, std::string_view bytes);

  unsigned oid() const { return oid_; }
  const std::string& binary() const { return binary_; }

 private:
  Param(unsigned oid, std::string binary) : oid_(oid), binary_(std::move(binary)) {}
  unsigned oid_;
  std::string binary_;
};

// What a statement gave.
class Reply {
 public:
  enum class Kind {
    done,   // it ran; rows() holds what it returned
    error,  // the server refused it; sqlstate() says why
    // It did not run: the connection was gone before it could be sent, the
    // server said it ended the connection before it came to it, or the
    // session took no writes as a standby's does (read_only_sql_transaction:
    // the connection is dropped then).
    not_sent,
    lost,       // the connection broke after it was sent: it may have run
    timed_out,  // no answer by the deadline; the connection was closed: it may have run
    skipped,    // it did not run: a statement before it in its segment of a batch failed
  };
  Reply() = default;
  Reply(Kind kind, std::string message, std::string sqlstate = {});

  Kind kind() const { return kind_; }
  bool ok() const { return kind_ == Kind::done; }
  // The SQLSTATE of an error, as "40001".
  const std::string& sqlstate() const { return sqlstate_; }
  // A failure in the manner of a cause: "database: MESSAGE".
  Status cause() const { return Status::io_error(message_); }

  int rows() const;
  // The binary value of a field; REQUIRES: the field is not null.
  std::string_view field(int row, int column) const;
  std::int32_t int32(int row, int column) const;
  std::int64_t int64(int row, int column) const;
  // The command tag, as "COMMIT" or "ROLLBACK".
  std::string command() const;
  // The rows that an INSERT, UPDATE or DELETE touched, from its command tag;
  // -1 where the tag gives none.
  long touched() const;
  // The type of a column of the result, as the server's catalog (pg_type)
  // numbers it; a domain is given as its base type.
  unsigned type(int column) const;

 private:
  friend class Connection;
  struct Clear {
    void operator()(pg_result* result) const;
  };
  Kind kind_ = Kind::done;
  std::string message_;
  std::string sqlstate_;
  std::unique_ptr<pg_result, Clear> result_;
};

// Statements that go to the server together, in order: in libpq's pipeline
// mode, sent at once and answered in one round trip, where the server is of
// PostgreSQL 14 or later; one by one on an older one. Either way a statement
// that fails makes the rest of its segment skipped (the server runs none of
// them), and the next segment runs; the statements of a segment outside a
// transaction block are one transaction on the pipeline, so a segment that
// is no transaction block of its own holds one statement.
class Batch {
 public:
  // A statement with a text of the program's own.
  Batch& add(const char* sql, std::vector<Param> params = {});
  // COMMIT. A batch whose COMMIT is unanswered at its deadline sends the
  // server no cancel request: a COMMIT that waits for a synchronous standby
  // would end its wait and stand unreplicated.
  Batch& commit();
  // Ends the segment.
  Batch& sync();
  std::size_t size() const { return statements_.size(); }

 private:
  friend class Connection;
  struct Statement {
    const char* sql;
    std::vector<Param> params;
    bool sync_after = false;
  };
  std::vector<Statement> statements_;
  std::optional<std::size_t> commit_;  // the COMMIT's place
};

class Connection {
 public:
  struct Settings {
    std::string conninfo;  // as given with --database
    // What the server's messages come in: the console's encoding.
    std::string client_encoding = "UTF8";
    // How long one screen may wait for the server, its statements and
    // connections together (the caller gives each call the deadline that is
    // left of it). None for the administrator's commands, which may take
    // long.
    std::optional<std::chrono::milliseconds> screen_time;
    // Whether a batch goes in libpq's pipeline mode where the server takes
    // it; off, one statement at a time, as to a server older than 14 (for
    // the tests of that path).
    bool pipeline = true;
  };
  explicit Connection(Settings settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // What a caller that waits for a connection is told once it has waited
  // until `at`: a screen that waits for the server says so.
  struct Notice {
    std::chrono::steady_clock::time_point at;
    std::function<void()> tell;  // called once, then cleared
  };

  // Makes sure there is a connection: opens one where there is none, or where
  // the one there is broke. Fails with the cause when the server cannot be
  // reached or refuses us, or when `by` passes first. The hosts of the
  // connection string are tried in turn, as libpq tries them, until one lets
  // us in as target_session_attrs asks (read-write, unless the string or
  // PGTARGETSESSIONATTRS says otherwise); each host may take libpq's
  // connect_timeout (10 s unless the string or PGCONNECT_TIMEOUT says
  // otherwise), and one that does not answer within it, or that fails
  // otherwise than for good, is passed over for the next, all before `by`.
  // A screen begins with a check and goes on at once with its lookup or
  // change: an attempt that failed for good is not made again within two
  // seconds, but fails with the same cause, so that a server that refuses us
  // fails the screen once. `notice`, where given, is told while the attempt
  // is waited for.
  Status open(const Deadline& by = std::nullopt, Notice* notice = nullptr);
  // Whether the last open() that failed did so as servers do for a while:
  // none running, starting, stopping, in recovery, a standby, none
  // answering. False where it failed for good: a role, a password or a
  // database refused, a connection string that libpq cannot use.
  bool refused_for_now() const { return for_now_; }
  // Drops the connection; the next open() makes another.
  void close();

  // Sends a statement and waits for its result until `deadline`. A deadline
  // that has passed sends nothing: not_sent. At the deadline the server is
  // asked to cancel the statement, and the connection is closed.
  Reply run(const char* sql, std::initializer_list<Param> params, const Deadline& deadline);
  // A statement with no parameter (a fixed text), sent with the extended
  // protocol all the same.
  Reply run(const char* sql, const Deadline& deadline) { return run(sql, {}, deadline); }
  // The statements of `batch`, a reply for each. Where the connection breaks
  // or the deadline passes, those unanswered are lost or timed_out, but for
  // those that come after a statement at which the server said that it ends
  // the connection (a backend terminated, the server shut down): they never
  // ran, not_sent.
  std::vector<Reply> run(const Batch& batch, const Deadline& deadline);
  // Whether batches go in one round trip: a server of 14 or later, and the
  // setting on.
  bool pipelines() const;
  // Whether the server holds a transaction block of this connection open
  // (a failed one too), which only ROLLBACK or COMMIT ends.
  bool in_transaction() const;

  // The COPY protocol, for the administrator's import and export. Begins
  // with run() of the COPY statement, whose reply is done with no rows.
  // Sends one piece of COPY data.
  Status put_copy(std::string_view data);
  // Ends the COPY FROM STDIN; with an error, aborts it so that nothing of it
  // is kept. Then the statement's result.
  Reply end_copy(const char* error = nullptr);
  // The next row of a COPY TO STDOUT into *row; false at the end, with *reply
  // the statement's result.
  bool get_copy(std::string* row, Reply* reply);

  // The server process of the connection, or 0: for tests that stop it.
  int backend_pid() const;

  // How much of [from, to) the user spent at the password prompt: time that
  // no screen's deadline counts.
  std::chrono::steady_clock::duration time_at_prompt(
      std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const;

 private:
  Status connect(const std::vector<const char*>& keywords, const std::vector<const char*>& values,
                 const Deadline& by, Notice* notice);
  std::optional<std::chrono::seconds> connect_timeout(std::string* invalid) const;
  std::string no_answer() const;
  Reply wait(const Deadline& deadline, bool may_cancel = true);
  // Sends what is queued and reads until a result can be taken without
  // waiting: false where the connection broke or the deadline passed, with
  // *failed what that statement's reply is then (lost, timed_out).
  bool await_result(const Deadline& deadline, Reply* failed);
  // A reply of the result that libpq gives, a server's error as a cause.
  Reply reply_of(pg_result* result);
  std::vector<Reply> run_batch(const Batch& batch, const Deadline& deadline);
  std::vector<Reply> run_one_by_one(const Batch& batch, const Deadline& deadline);
  // Asks the server to cancel what this connection runs, without waiting for
  // it: a server that does not answer must not hold the screen up.
  void cancel_running();
  static void on_notice(void* connection, const pg_result* notice);
  // `deadline` moved on by the time the program waited at the terminal for
  // the password, where it ran meanwhile: the person's time is not the
  // server's.
  Deadline past_the_prompt(const Deadline& deadline) const;

  Reply lost(Reply::Kind kind, std::string message);
  // A message of libpq's or the server's as a cause, line by line; where it
  // holds a secret, the program's own line that names what `failed`.
  std::string mask(std::string_view message, std::string_view failed) const;

  Settings settings_;
  pg_conn* conn_ = nullptr;
  bool for_now_ = false;
  // A write was refused as on a standby: every later connection asks for a
  // session that takes writes, whatever the connection string asks.
  bool writes_refused_ = false;
  // The server said (a warning, or an error that ended the connection) that
  // it ends the connection: what it had not answered by then never ran.
  bool ending_ = false;
  std::vector<std::string> secrets_;
  std::optional<Status> unreadable_;  // the connection string, where libpq cannot read it
  // The password typed at the terminal, asked for at most once.
  std::optional<std::string> password_;
  bool password_asked_ = false;
  std::chrono::steady_clock::time_point asked_from_, asked_until_;
  std::optional<Status> failed_;  // the last attempt to connect, where it failed
  std::chrono::steady_clock::time_point failed_at_;
};

}  // namespace bank
