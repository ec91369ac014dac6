// Balance query, deposit and withdrawal of the logged-in account.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "operations/operations.h"

namespace bank {
namespace {

constexpr std::int32_t kMaxBalance = std::numeric_limits<std::int32_t>::max();

// An amount is a whole number from 1 up: a zero or negative amount would let a
// withdrawal add money or a deposit take it out past the balance test.
std::optional<std::int32_t> read_amount(Console& console) {
  std::optional<std::int32_t> amount = console.read_integer();
  if (amount && *amount >= 1) return amount;
  console.print_line("金额无效！");
  return std::nullopt;
}

// Adds (deposit) or takes (withdrawal) `amount` to or from the balance of the
// logged-in account as it is in the file now, and prints any refusal. Returns
// the balance written, when it was.
std::optional<std::int32_t> move_money(Session& session, std::int32_t amount, bool deposit) {
  std::int32_t written = 0;
  Outcome outcome = session.store.change(session.dangqian, [&](std::optional<yonghu>& record) {
    if (!record) return Edit::refuse(Refusal::no_account);
    std::int32_t& yue = record->yue;
    if (deposit) {
      if (yue > kMaxBalance - amount) return Edit::refuse(Refusal::too_much);
      yue += amount;
    } else {
      // Signed, as balances below zero may come from older files: every
      // amount above such a balance is refused.
      if (yue < amount) return Edit::refuse(Refusal::too_little);
      yue -= amount;
    }
    written = yue;
    return Edit::rewrite();
  });
  if (outcome.kind == Outcome::Kind::written) return written;
  report(session, outcome);
  return std::nullopt;
}

}  // namespace

void zhanghuye(Session& session) {
  load(session);
  FileCheck check(session);
  std::optional<yonghu> record = session.store.find(session.dangqian);
  session.console.print_line(record ? std::to_string(record->yue) : "该账户不存在！");
  check.close();
}

void cunkuan(Session& session) {
  load(session);
  session.console.print_prompt("请输入存款金额：");
  std::optional<std::int32_t> amount = read_amount(session.console);
  if (!amount) return;
  std::optional<std::int32_t> balance = move_money(session, *amount, /*deposit=*/true);
  if (balance) session.console.print_line(std::to_string(*balance));
}

void qukuan(Session& session) {
  load(session);
  // The withdrawal asks for its amount without a request.
  std::optional<std::int32_t> amount = read_amount(session.console);
  if (!amount) return;
  move_money(session, *amount, /*deposit=*/false);
}

}  // namespace bank
