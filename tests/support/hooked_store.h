// SPDX-License-Identifier: MIT
// A store that passes everything to another and runs a test's hooks at the
// exact steps of a change: right after the edit was made inside the
// transaction (the record read and locked, nothing written yet), and right
// after the change returned. With it a test stops a real server at a chosen
// step, with no fake of the server.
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

  Outcome change(std::string_view zhanghu, const Change& edit) override {
    Outcome outcome = target().change(zhanghu, [&](const std::optional<yonghu>& record) {
      Edit asked = edit(record);
      if (after_edit) after_edit();
      return asked;
    });
    if (after_change) after_change();
    return outcome;
  }
};

}  // namespace bank::testing
