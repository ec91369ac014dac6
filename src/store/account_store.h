// SPDX-License-Identifier: MIT
// The account store: where the accounts are kept, as the screens see it. The
// text file is the default store (store/file/file_store.h); a database may be
// another. A store never prints: what it did comes back as a value, and the
// screens choose their lines from it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"
#include "store/yonghu.h"

namespace bank {

// Why a change wrote nothing.
enum class Refusal {
  no_account,      // the account has no record (or not the one the session verified)
  account_taken,   // a new account's number has a record already
  wrong_password,  // the password given is not the account's
  too_little,      // the balance is below the amount to take
  too_much,        // the amount would take the balance past its limit
};

// What a change asks its transaction to do with the record it was shown.
class Edit {
 public:
  enum class Kind {
    keep,         // nothing to write
    refuse,       // nothing to write, for a reason the user is told
    replace,      // the record becomes another
    remove,       // the record goes
    append,       // a new record after every other
    cannot_hash,  // a password could not be hashed (no memory): nothing to write
  };
  static Edit keep() { return Edit(Kind::keep); }
  static Edit refuse(Refusal why) { return Edit(Kind::refuse, why); }
  static Edit replace(yonghu record) { return Edit(Kind::replace, std::move(record)); }
  static Edit remove() { return Edit(Kind::remove); }
  static Edit append(yonghu record) { return Edit(Kind::append, std::move(record)); }
  static Edit cannot_hash() { return Edit(Kind::cannot_hash); }

  Kind kind() const { return kind_; }
  // REQUIRES: kind() is refuse.
  Refusal refusal() const { return *refusal_; }
  // REQUIRES: kind() is replace or append.
  const yonghu& record() const { return *record_; }

 private:
  explicit Edit(Kind kind) : kind_(kind) {}
  Edit(Kind kind, Refusal why) : kind_(kind), refusal_(why) {}
  Edit(Kind kind, yonghu record) : kind_(kind), record_(std::move(record)) {}

  Kind kind_;
  std::optional<Refusal> refusal_;
  std::optional<yonghu> record_;
};

// What a change did.
struct Outcome {
  enum class Kind {
    written,       // the edit is stored, durably
    unchanged,     // the edit was to keep the record
    refused,       // the edit refused, for `refusal`
    cannot_hash,   // the edit could not hash a password; nothing was written
    damaged,       // the accounts are damaged (`cause` says where); nothing was written
    open_failed,   // the accounts could not be reached; nothing was written
    write_failed,  // the edit could not be stored; nothing of it was kept
    may_stand,     // the edit could not be stored, and undoing it failed: it may stand nonetheless
  };
  Kind kind = Kind::unchanged;
  std::optional<Refusal> refusal;  // for refused
  Status cause;                    // for the failures: what went wrong, and where
  std::optional<yonghu> written;   // for written: the record replaced or appended, as stored

  static Outcome of(Kind kind, Status cause = Status::ok()) {
    Outcome outcome;
    outcome.kind = kind;
    outcome.cause = std::move(cause);
    return outcome;
  }
};

// What a lookup found.
struct Lookup {
  // Not ok where the accounts could not be read: then no record can be said
  // to be missing.
  Status status;
  std::optional<yonghu> record;  // the first record of the account, or none
  // Where the accounts were found damaged before the record, if they were:
  // the accounts after the damage cannot be read.
  Status damage;
};

// A screen's hold on the accounts while it reads them (the user file kept
// open, for instance): the check, before its requests, that they can be read.
class ReadHold {
 public:
  virtual ~ReadHold() = default;
  // Closing twice, or destroying an unclosed hold, closes it once.
  virtual Status close() = 0;
};

class AccountStore {
 public:
  virtual ~AccountStore() = default;

  // The name that the store's causes begin with, for the lines that the
  // dialogue adds to them ("用户信息.txt", "database").
  virtual const std::string& name() const = 0;

  // A screen begins: the calls from here to the next begin_screen() are one
  // screen's, and a store that waits for a server bounds their waits
  // together, so that the screen ends within one deadline however many
  // statements, connections and retries it takes. A store whose waits are
  // bounded each by itself (the file's lock) ignores it.
  virtual void begin_screen() {}

  // Whether the accounts can be read now: the check with which screens begin.
  // not_found where there are none yet (no file, no table).
  virtual Status check_readable() = 0;
  // The same check, holding the accounts open until the hold is closed. Right
  // after check_readable(), with no other call between, it may be answered
  // by the same look.
  virtual Status hold(std::unique_ptr<ReadHold>* out) = 0;

  // What a screen asks of the store right after its check (and its hold),
  // with nothing read from the user between: told before check_readable(),
  // so that a store that pays a round trip to a server for each call may
  // answer them together with the check. The next call but hold() forgets it.
  virtual void will_find(std::string_view zhanghu) { (void)zhanghu; }
  virtual void will_check_appendable() {}

  // The first record of `zhanghu` as the accounts are now. Takes no lock:
  // every change is whole, so a lookup sees the accounts before or after it.
  virtual Lookup find(std::string_view zhanghu) = 0;

  // Registration's check, before its first request, that it will be able to
  // write: unchanged, open_failed, or write_failed. May bring the empty
  // accounts into being.
  virtual Outcome check_appendable() = 0;

  // The one transaction by which every change is made. `edit` is shown the
  // first record of `zhanghu` as the accounts are at that moment, with every
  // other change held off, and says what to do with it; the store does it
  // whole or not at all. `edit` may be called more than once; only what its
  // last call says is done. Not virtual: the rules that every store keeps
  // are kept here, once, around the store's own transaction (transact).
  using Change = std::function<Edit(const std::optional<yonghu>& record)>;
  Outcome change(std::string_view zhanghu, const Change& edit);

 protected:
  friend class AccountStoreWrapper;
  class Decision;
  using Decide = std::function<Decision(const std::optional<yonghu>& record)>;

  // change() over another transaction of the store's: for a store that
  // offers more than one (the database's, with a token of the caller's).
  Outcome change_by(const Change& edit, const std::function<Outcome(const Decide&)>& transaction);

  // The store's own transaction. `decide` is shown the record as `edit`
  // would be, and gives what the rules make of the edit: nothing to write,
  // with the outcome to give, or the edit to write. Where there are no
  // accounts at all (no file, no table), `decide` is shown no record, and
  // only a decision that writes brings them into being (the rules leave only
  // an append writing there). The store reports written, or why not; the
  // record written is added by change() where the store gives none.
  virtual Outcome transact(std::string_view zhanghu, const Decide& decide) = 0;
};

// What the rules make of an edit, for every store alike: keep, refuse and
// cannot_hash write nothing, and nor does a replace or a remove of a record
// that is not there (neither appends one, nor removes another).
class AccountStore::Decision {
 public:
  Decision(Edit edit, const std::optional<yonghu>& record);

  bool writes() const { return !unwritten_; }
  // REQUIRES: !writes().
  const Outcome& unwritten() const { return *unwritten_; }
  // REQUIRES: writes(): replace, remove or append.
  const Edit& edit() const { return edit_; }

 private:
  Edit edit_;
  std::optional<Outcome> unwritten_;
};

// A store that passes every call on to another, as LevelDB's EnvWrapper does
// for its Env: a store that adds to another overrides only what it adds.
class AccountStoreWrapper : public AccountStore {
 public:
  explicit AccountStoreWrapper(AccountStore& target) : target_(target) {}

  const std::string& name() const override { return target_.name(); }
  void begin_screen() override { target_.begin_screen(); }
  Status check_readable() override { return target_.check_readable(); }
  Status hold(std::unique_ptr<ReadHold>* out) override { return target_.hold(out); }
  void will_find(std::string_view zhanghu) override { target_.will_find(zhanghu); }
  void will_check_appendable() override { target_.will_check_appendable(); }
  Lookup find(std::string_view zhanghu) override { return target_.find(zhanghu); }
  Outcome check_appendable() override { return target_.check_appendable(); }

 protected:
  Outcome transact(std::string_view zhanghu, const Decide& decide) override {
    return target_.transact(zhanghu, decide);
  }

  AccountStore& target() { return target_; }

 private:
  AccountStore& target_;
};

}  // namespace bank
