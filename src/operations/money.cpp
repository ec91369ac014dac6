// SPDX-License-Identifier: MIT
// Balance query, deposit and withdrawal of the logged-in account, each on the
// record the session logged in to only (Session::owns).
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "operations/operations.h"

namespace bank {
namespace {

constexpr std::int32_t kMaxBalance = std::numeric_limits<std::int32_t>::max();

yonghu with_balance(yonghu record, std::int32_t yue) {
  record.yue = yue;
  return record;
}

Edit deposit(const Session& session, const std::optional<yonghu>& record, std::int32_t amount) {
  if (!session.owns(record)) return Edit::refuse(Refusal::no_account);
  if (record->yue > kMaxBalance - amount) return Edit::refuse(Refusal::too_much);
  return Edit::replace(with_balance(*record, record->yue + amount));
}

// Signed, as balances below zero may come from older files: every amount above
// such a balance is refused.
Edit withdrawal(const Session& session, const std::optional<yonghu>& record, std::int32_t amount) {
  if (!session.owns(record)) return Edit::refuse(Refusal::no_account);
  if (record->yue < amount) return Edit::refuse(Refusal::too_little);
  return Edit::replace(with_balance(*record, record->yue - amount));
}

// An amount is a whole number from 1 up: a zero or negative amount would let a
// withdrawal add money or a deposit take it out past the balance test.
std::optional<std::int32_t> read_amount(Console& console) {
  std::optional<std::int32_t> amount = console.read_integer();
  if (amount && *amount >= 1) return amount;
  console.print_line("金额无效！");
  return std::nullopt;
}

}  // namespace

void zhanghuye(Session& session) {
  // The check, the hold and the lookup follow one another with nothing read
  // between: a database answers them together.
  session.store.will_find(session.dangqian);
  load(session);
  HoldOnAccounts hold(session);
  std::optional<yonghu> record = look_up(session, session.dangqian);
  session.console.print_line(session.owns(record) ? std::to_string(record->yue) : "该账户不存在！");
  hold.close();
}

void cunkuan(Session& session) {
  load(session);
  session.console.print_prompt("请输入存款金额：");
  std::optional<std::int32_t> amount = read_amount(session.console);
  if (!amount) return;
  Outcome outcome = session.store.change(
      session.dangqian, [&](const auto& record) { return deposit(session, record, *amount); });
  if (outcome.kind == Outcome::Kind::written) {
    session.console.print_line(std::to_string(outcome.written->yue));
  } else {
    report(session, outcome);
  }
}

void qukuan(Session& session) {
  load(session);
  // The withdrawal asks for its amount without a request.
  std::optional<std::int32_t> amount = read_amount(session.console);
  if (!amount) return;
  report(session, session.store.change(session.dangqian, [&](const auto& record) {
    return withdrawal(session, record, *amount);
  }));
}

}  // namespace bank
