// SPDX-License-Identifier: MIT
#include <optional>

#include "access/credential.h"
#include "access/log_in.h"
#include "access/screens.h"

namespace bank {
namespace {

// The login's upgrade of a clear-text password of an older file to its hash,
// now that the user has typed it: only while the record still holds that clear
// text. Where another copy of the program upgraded it first, the record is
// kept, and `verified` becomes its hash if the password typed matches it.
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

// Replaces the clear-text password of the logged-in account by its hash. Any
// failure leaves the clear text for the next login; the user is not troubled
// with it.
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
  // Whether the upgrade was made is not known (its commit was never
  // answered): the record as it is now tells. The login stands where the
  // password typed is the record's, hashed or still in clear text.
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
    // The hold is only the check that the file exists; it stays open while
    // the function menu runs, and the rewrites made meanwhile rename a new
    // file over it, which an open handle does not prevent.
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
