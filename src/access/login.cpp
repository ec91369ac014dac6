// SPDX-License-Identifier: MIT
#include <optional>

#include "access/credential.h"
#include "access/log_in.h"
#include "access/screens.h"

namespace bank {
namespace {

// An older file's clear-text password replaced by its hash, now that it was
// typed, while the record still holds it. Where another copy upgraded it first,
// `verified` becomes that hash if the password typed matches it.
Edit upgrade(const std::optional<yonghu>& record, const std::string& mima, const std::string& hash,
             std::string* verified) {
  if (!record) return Edit::keep();
  if (is_hashed(record->mima)) {
    if (verify(record, mima) == Verdict::match) *verified = record->mima;
    return Edit::keep();
  }
  if (record->mima != mima) return Edit::keep();
  yonghu hashed = *record;
  hashed.mima = hash;
  return Edit::replace(hashed);
}

// Any failure leaves the clear text for the next login, unsaid.
void upgrade_clear_text(Session& session, const std::string& mima) {
  std::string hash;
  if (hash_password(mima, &hash) != Hashing::done) return;
  std::string verified = session.dangqian_mima;
  Outcome outcome = session.store.change(session.dangqian, [&](const std::optional<yonghu>& r) {
    verified = session.dangqian_mima;
    return upgrade(r, mima, hash, &verified);
  });
  session.verified(outcome.kind == Outcome::Kind::written ? hash : verified);
  if (outcome.kind != Outcome::Kind::may_stand) return;
  // Whether the upgrade was made is not known: the record as it is now tells,
  // and the login stands where the password typed is the record's either way.
  Lookup now = session.store.find(session.dangqian);
  if (now.status.is_ok()) {
    if (verify(now.record, mima) == Verdict::match) session.verified(now.record->mima);
    return;
  }
  // Nor can the record be read now: it holds the clear text or the hash that
  // the upgrade wrote, and either is the session's.
  session.dangqian_mima_or = hash;
}

}  // namespace

void yonghudlscreen(Session& session, void (*function_menu)(Session&)) {
  Console& console = session.console;
  load(session);
  for (;;) {
    // Only the check that the file exists: the changes the menu makes rename new
    // files over it, which an open handle does not prevent.
    HoldOnAccounts hold(session);
    std::string mima;
    if (log_in(session, &mima)) {
      if (!is_hashed(session.dangqian_mima)) upgrade_clear_text(session, mima);
      function_menu(session);
      hold.close();
      return;
    }
    console.print_line("密码错误");
    console.pause();
    hold.close();
    begin_screen(session);
  }
}

}  // namespace bank
