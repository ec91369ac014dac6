// SPDX-License-Identifier: MIT
// The PostgreSQL store: the accounts in the table `yonghu` (schema.h), which
// many consoles change at once. A missing table plays a missing file: only a
// registration (or an import) creates it.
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
    std::string client_encoding = "UTF8";  // of the server's messages
    // How long one screen may wait for the server: its statements,
    // connections and retries together, not the user's time. Long enough to
    // ride out a failover (docs/INTERNALS.md, "A screen's deadline").
    std::chrono::milliseconds screen_time{30000};
    // Tries of a change that deadlocks or cannot be serialized.
    int attempts = 100;
    // One change in this many prunes up to a hundred tokens an hour old.
    unsigned prune_every = 32;
    // Off: one statement a round trip, as to a server older than 14 (tests).
    bool pipeline = true;
    // Told once a process, as a cause, what fails no screen but an
    // administrator should know (no tokens, no pruning, an unusual schema).
    std::function<void(const std::string& line)> tell;
    // Told once a screen that has waited a second to connect again.
    std::function<void()> on_wait;
  };
  // `conninfo` as given with --database. Connects at the first use.
  explicit PostgresStore(std::string conninfo, Options options);
  explicit PostgresStore(std::string conninfo) : PostgresStore(std::move(conninfo), Options()) {}

  const std::string& name() const override;  // "database"
  // Until the first begin_screen(), each call is a screen of its own.
  void begin_screen() override;

  // A missing table is not_found. The lookup or check told of by will_find()
  // or will_check_appendable() goes in the same round trip, each a statement
  // of its own, so that the check's failure leaves it as it would be alone.
  Status check_readable() override;
  // Holds nothing: each lookup reads the table as it is then.
  Status hold(std::unique_ptr<ReadHold>* out) override;
  void will_find(std::string_view zhanghu) override;
  void will_check_appendable() override;
  // A missing table holds no record; columns of other types than schema.h
  // gives are an error, never converted.
  Lookup find(std::string_view zhanghu) override;
  // The rights a registration's change needs, or to create the table where
  // there is none. Brings nothing into being.
  Outcome check_appendable() override;

  using AccountStore::change;
  // Given again the token of a change that gave may_stand, makes that change
  // exactly once: reports it made where its COMMIT was made, makes it anew
  // where not, waits where that COMMIT still runs.
  Outcome change(std::string_view zhanghu, const Change& edit, const std::string& token);

  // For tests and figures: the server process (0: none); attempts past the first.
  int backend_pid() const { return connection_.backend_pid(); }
  long retries() const { return retries_; }

  // A uuid in the layout of UUIDv7 (the time first), so that the tokens of a
  // moment sit side by side in yonghu_commits' index.
  static std::string make_token();

 protected:
  // One READ COMMITTED transaction under the account's lock, in two round
  // trips (docs/RELIABILITY.md, "The database's transactions"). A deadlock or
  // a broken connection runs it again, `decide` anew, within the screen's
  // deadline; a COMMIT in doubt that no attempt resolves gives may_stand.
  Outcome transact(std::string_view zhanghu, const Decide& decide) override;

 private:
  Outcome transact(std::string_view zhanghu, const Decide& decide, const std::string& token);
  // One call of the store, timed against the screen's deadline.
  class Call;
  enum class Step {
    done,            // *outcome is the change's
    retry,           // a deadlock, or a record added meanwhile by another writer
    create,          // the table is missing and the edit appends
    without_create,  // another console created it meanwhile
    broken,          // the connection broke or the deadline passed
  };
  // One attempt. Run again with the same token after Step::broken, it makes
  // the change exactly once (docs/RELIABILITY.md, "Exactly once across a lost
  // COMMIT"); without yonghu_commits, a COMMIT in doubt gives may_stand.
  Step attempt_once(std::string_view zhanghu, const Decide& decide, const std::string& token,
                    bool create, const Deadline& by, Outcome* outcome);
  // Connects, again while the server refuses us for a while, until `by`;
  // past it, the cause is the screen's last failure to connect, if any.
  Status connect(const Deadline& by);
  // An operation's first statement (or batch, which writes nothing that
  // stays), sent again on a new connection where the old one broke.
  Reply first(const char* sql, std::initializer_list<Param> params, const Deadline& by);
  std::vector<Reply> first(const Batch& batch, const Deadline& by);
  void roll_back(const Deadline& by);
  void forget_answers();  // what check_readable() kept for the next calls
  void tell_once(bool* told, const std::string& line);
  // Tells where the search path finds a yonghu outside public by default.
  void note_schema(const Deadline& by);

  Options options_;
  Connection connection_;
  long retries_ = 0;
  bool schema_noted_ = false;
  bool in_screen_ = false;
  std::chrono::steady_clock::duration left_{};  // of the screen's time
  Call* call_ = nullptr;                        // the call that runs now
  bool told_wait_ = false;                      // this screen's wait was told
  std::optional<Status> failure_;               // the screen's last failure to connect

  // An attempt's COMMIT went unanswered, not since disproved by a later
  // attempt's token; and that attempt's edit.
  bool commit_sent_ = false;
  std::optional<Edit> sent_edit_;
  std::string token_;  // the last change's

  // Whether yonghu_commits takes tokens (absent: missing, or no right).
  enum class Commits { unknown, present, absent };
  Commits commits_ = Commits::unknown;
  std::string no_tokens_why_;
  // A trigger, rule, row security or child: COMMIT waits for the write's count.
  bool careful_ = false;
  bool pruning_ = true;
  bool told_no_tokens_ = false, told_no_pruning_ = false;

  // The screen's next calls, as told, and what check_readable() answered.
  std::optional<std::string> will_find_;
  bool will_check_appendable_ = false;
  std::optional<Status> checked_;
  std::optional<std::string> found_for_;
  std::optional<Lookup> found_;
  std::optional<Outcome> appendable_;
};

}  // namespace bank
