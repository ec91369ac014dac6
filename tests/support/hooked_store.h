// SPDX-License-Identifier: MIT
// A store that passes everything to another and runs a test's hooks at the
// exact steps of a change: right after the edit was made inside the
// transaction (the record read and locked, nothing written yet), and right
// after the change returned, where it may also replace what the change
// answered (a change made whose answer was lost). With it a test stops a real
// server at a chosen step, with no fake of the server.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "store/account_store.h"

namespace bank::testing {

class HookedStore final : public AccountStoreWrapper {
 public:
  explicit HookedStore(AccountStore& store) : AccountStoreWrapper(store) {}

  std::function<void()> after_edit;    // inside the transaction
  std::function<void()> after_change;  // once the change returned
  // What the dialogue is told instead of the change's outcome, or of the
  // lookup's.
  std::function<void(Outcome*)> answer;
  std::function<void(Lookup*)> found;

  Lookup find(std::string_view zhanghu) override {
    Lookup lookup = target().find(zhanghu);
    if (found) found(&lookup);
    return lookup;
  }

 protected:
  Outcome transact(std::string_view zhanghu, const Decide& decide) override {
    Outcome outcome =
        AccountStoreWrapper::transact(zhanghu, [&](const std::optional<yonghu>& record) {
          Decision decision = decide(record);
          if (after_edit) after_edit();
          return decision;
        });
    if (after_change) after_change();
    if (answer) answer(&outcome);
    return outcome;
  }
};

}  // namespace bank::testing
