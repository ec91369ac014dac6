// SPDX-License-Identifier: MIT
// One connection to the PostgreSQL server, the only code that talks to it:
// kept for the process, opened anew at the next operation where it broke. No byte a user typed is
// ever part of an SQL text, and nothing stays on the server between transactions, for a pooler's
// sake (docs/INTERNALS.md, "The database's connection").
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
  // A value of type `oid` in its binary form, as a result gave it (a tid).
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
    // It did not run: no connection, the server said it ends the
    // connection first, or a standby's session refused a write (dropped).
    not_sent,
    lost,       // the connection broke after it was sent: it may have run
    timed_out,  // no answer by the deadline; the connection was closed: it may have run
    skipped,    // it did not run: a statement before it in its segment of a batch failed
  };
  Reply() = default;
  Reply(Kind kind, std::string message, std::string sqlstate = {});

  Kind kind() const { return kind_; }
  bool ok() const { return kind_ == Kind::done; }
  const std::string& sqlstate() const { return sqlstate_; }  // "40001"
  // "database: MESSAGE".
  Status cause() const { return Status::io_error(message_); }

  int rows() const;
  // The binary value of a field. REQUIRES: the field is not null.
  std::string_view field(int row, int column) const;
  std::int32_t int32(int row, int column) const;
  std::int64_t int64(int row, int column) const;
  std::string command() const;  // the command tag, as "COMMIT"
  // The rows that an INSERT, UPDATE or DELETE touched; -1 where unknown.
  long touched() const;
  // A column's pg_type number; a domain's is its base type's.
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

// Statements sent together and answered in one round trip (libpq's pipeline
// mode; one by one to a server older than 14). A statement that fails skips
// the rest of its segment. Outside a transaction block a segment is one
// transaction, so such a segment holds one statement.
class Batch {
 public:
  Batch& add(const char* sql, std::vector<Param> params = {});
  // Never cancelled at the deadline: a COMMIT that waits for a synchronous
  // standby would end its wait and stand unreplicated.
  Batch& commit();
  Batch& sync();  // ends the segment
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
    std::string client_encoding = "UTF8";
    // Each call gets what is left of it as its deadline. None for the
    // administrator's commands, which may take long.
    std::optional<std::chrono::milliseconds> screen_time;
    bool pipeline = true;  // off: one statement at a time (tests)
  };
  explicit Connection(Settings settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Told once a caller has waited to connect until `at`.
  struct Notice {
    std::chrono::steady_clock::time_point at;
    std::function<void()> tell;  // called once, then cleared
  };

  // Opens a connection where there is none or it broke: the hosts in turn,
  // each within its connect_timeout, until one lets us in as
  // target_session_attrs asks (read-write by default) or `by` passes. A
  // refusal for good is given again for two seconds, so it fails a screen once.
  Status open(const Deadline& by = std::nullopt, Notice* notice = nullptr);
  // Whether the last failed open() failed as servers do for a while
  // (starting, stopping, a standby, none answering), not for good (a role,
  // a password or a database refused, a string libpq cannot use).
  bool refused_for_now() const { return for_now_; }
  void close();  // the next open() makes another

  // Sends nothing once `deadline` has passed (not_sent). At the deadline the
  // server is asked to cancel the statement, and the connection is closed.
  Reply run(const char* sql, std::initializer_list<Param> params, const Deadline& deadline);
  Reply run(const char* sql, const Deadline& deadline) { return run(sql, {}, deadline); }
  // A reply for each statement. Those unanswered when the connection breaks
  // are lost or timed_out, or not_sent after the server said it ends it.
  std::vector<Reply> run(const Batch& batch, const Deadline& deadline);
  bool pipelines() const;  // a server of 14 or later, and the setting on
  // A transaction block open on the server (a failed one too).
  bool in_transaction() const;

  // COPY, for import and export, after run() of the COPY statement.
  Status put_copy(std::string_view data);
  // With an error, aborts the COPY FROM STDIN so that nothing of it is kept.
  Reply end_copy(const char* error = nullptr);
  // The next row of a COPY TO STDOUT; false at the end, with *reply its result.
  bool get_copy(std::string* row, Reply* reply);

  int backend_pid() const;  // 0 for none: for tests that stop it

  // The user's time at the password prompt within [from, to): no screen's.
  std::chrono::steady_clock::duration time_at_prompt(
      std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const;

 private:
  Status connect(const std::vector<const char*>& keywords, const std::vector<const char*>& values,
                 const Deadline& by, Notice* notice);
  std::optional<std::chrono::seconds> connect_timeout(std::string* invalid) const;
  std::string no_answer() const;
  Reply wait(const Deadline& deadline, bool may_cancel = true);
  // Sends what is queued and reads until a result is there; false where the
  // connection broke or the deadline passed, *failed then lost or timed_out.
  bool await_result(const Deadline& deadline, Reply* failed);
  Reply reply_of(pg_result* result);
  std::vector<Reply> run_batch(const Batch& batch, const Deadline& deadline);
  std::vector<Reply> run_one_by_one(const Batch& batch, const Deadline& deadline);
  // Without waiting: a server that does not answer must not hold the screen.
  void cancel_running();
  static void on_notice(void* connection, const pg_result* notice);
  // `deadline` moved on by the time spent at the password prompt meanwhile.
  Deadline past_the_prompt(const Deadline& deadline) const;

  Reply lost(Reply::Kind kind, std::string message);
  // A message as a cause; where it holds a secret, a line naming what `failed`.
  std::string mask(std::string_view message, std::string_view failed) const;

  Settings settings_;
  pg_conn* conn_ = nullptr;
  bool for_now_ = false;
  // A standby refused a write: every later connection asks for read-write.
  bool writes_refused_ = false;
  // The server said it ends the connection: what it had not answered never ran.
  bool ending_ = false;
  std::vector<std::string> secrets_;
  std::optional<Status> unreadable_;     // the connection string, where libpq cannot read it
  std::optional<std::string> password_;  // typed at the terminal, asked once
  bool password_asked_ = false;
  std::chrono::steady_clock::time_point asked_from_, asked_until_;
  std::optional<Status> failed_;  // the last attempt to connect, where it failed
  std::chrono::steady_clock::time_point failed_at_;
};

}  // namespace bank
