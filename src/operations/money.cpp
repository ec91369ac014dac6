// Balance query, deposit and withdrawal of the logged-in account.
#include <cstdint>
#include <limits>
#include <memory>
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

// The screen's read of the file, for the change it makes once the amount is
// typed; nullopt, after the message, when the account is not in it.
std::optional<UserStore::Prepared> prepare_change(Session& session) {
  UserStore::Prepared prepared = load_for_change(session, session.dangqian);
  if (prepared.lookup.record) return prepared;
  session.console.print_line("该账户不存在！");
  return std::nullopt;
}

enum class Refusal { none, missing, too_much, too_little };

// Adds (deposit) or takes (withdrawal) `amount` to or from the balance of the
// logged-in account as it is in the file now, and prints any refusal. Returns
// the balance written, when it was.
std::optional<std::int32_t> move_money(Session& session, const UserStore::Prepared& prepared,
                                       std::int32_t amount, bool deposit) {
  Refusal refusal = Refusal::none;
  std::int32_t written = 0;
  ChangeResult result = session.store.save(prepared, [&](std::optional<yonghu>& record) {
    if (!record) {
      refusal = Refusal::missing;
      return Edit::nothing();
    }
    std::int32_t& yue = record->yue;
    if (deposit) {
      if (yue > kMaxBalance - amount) {
        refusal = Refusal::too_much;
        return Edit::nothing();
      }
      yue += amount;
    } else {
      // Signed, as balances below zero may come from older files: every
      // amount above such a balance is refused.
      if (yue < amount) {
        refusal = Refusal::too_little;
        return Edit::nothing();
      }
      yue -= amount;
    }
    written = yue;
    return Edit::rewrite();
  });
  Console& console = session.console;
  switch (result) {
    case ChangeResult::written:
      return written;
    case ChangeResult::unchanged:
      if (refusal == Refusal::missing) console.print_line("该账户不存在！");
      if (refusal == Refusal::too_much) console.print_line("超出余额上限！");
      if (refusal == Refusal::too_little) console.print_line("账户余额不足");
      return std::nullopt;
    case ChangeResult::damaged:
      console.print_line("用户文件已损坏！");
      return std::nullopt;
    case ChangeResult::open_failed:
      end_program(session, "文件打开错误!");
    case ChangeResult::write_failed:
      end_program(session, "文件无法关闭!");
  }
  return std::nullopt;
}

}  // namespace

void zhanghuye(Session& session) {
  UserStore::Snapshot snapshot = load(session);
  std::unique_ptr<ReadableFile> check;
  if (!session.store.open_check(&check).is_ok()) end_program(session, "文件打开错误!");
  std::optional<yonghu> record = snapshot.find(session.dangqian);
  if (record) {
    session.console.print_line(std::to_string(record->yue));
  } else {
    session.console.print_line("该账户不存在！");
  }
  if (!check->close().is_ok()) end_program(session, "文件无法关闭!");
}

void cunkuan(Session& session) {
  std::optional<UserStore::Prepared> prepared = prepare_change(session);
  if (!prepared) return;
  session.console.print_prompt("请输入存款金额：");
  std::optional<std::int32_t> amount = read_amount(session.console);
  if (!amount) return;
  std::optional<std::int32_t> balance = move_money(session, *prepared, *amount, /*deposit=*/true);
  if (balance) session.console.print_line(std::to_string(*balance));
}

void qukuan(Session& session) {
  std::optional<UserStore::Prepared> prepared = prepare_change(session);
  if (!prepared) return;
  // The withdrawal asks for its amount without a request.
  std::optional<std::int32_t> amount = read_amount(session.console);
  if (!amount) return;
  move_money(session, *prepared, *amount, /*deposit=*/false);
}

}  // namespace bank
