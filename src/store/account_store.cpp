// SPDX-License-Identifier: MIT
#include "store/account_store.h"

namespace bank {

AccountStore::Decision::Decision(Edit edit, const std::optional<yonghu>& record)
    : edit_(std::move(edit)) {
  switch (edit_.kind()) {
    case Edit::Kind::keep:
      unwritten_ = Outcome{};
      break;
    case Edit::Kind::refuse:
      unwritten_ = Outcome::of(Outcome::Kind::refused);
      unwritten_->refusal = edit_.refusal();
      break;
    case Edit::Kind::cannot_hash:
      unwritten_ = Outcome::of(Outcome::Kind::cannot_hash);
      break;
    case Edit::Kind::replace:
    case Edit::Kind::remove:
      if (!record) unwritten_ = Outcome{};
      break;
    case Edit::Kind::append:
      break;
  }
}

Outcome AccountStore::change(std::string_view zhanghu, const Change& edit) {
  return change_by(edit, [&](const Decide& decide) { return transact(zhanghu, decide); });
}

Outcome AccountStore::change_by(const Change& edit,
                                const std::function<Outcome(const Decide&)>& transaction) {
  // What the last decision wrote: a transaction tried again decides anew.
  std::optional<yonghu> written;
  Outcome outcome = transaction([&](const std::optional<yonghu>& record) {
    Decision decision(edit(record), record);
    written.reset();
    if (decision.writes() && decision.edit().kind() != Edit::Kind::remove) {
      written = decision.edit().record();
    }
    return decision;
  });
  // A store that found an earlier attempt made (a lost answer) says itself
  // what it wrote.
  if (outcome.kind == Outcome::Kind::written && !outcome.written)
    outcome.written = std::move(written);
  return outcome;
}

}  // namespace bank
