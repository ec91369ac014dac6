// SPDX-License-Identifier: MIT
// The two menus and the program's whole dialogue.
#pragma once

#include "dialogue/session.h"
#include "platform/console.h"
#include "store/account_store.h"

namespace bank {

// The main menu; returns when the user chooses 0.
void mainscreen(Session& session);
// The function menu of a logged-in user; returns when the user chooses 0.
void gerendlscreen(Session& session);

// Runs the whole dialogue on `console`, with the accounts in `store`. Returns
// the program's exit status, which is always 0: after the main menu is left,
// at the end of input, and after a store's error.
int run_bank(Console& console, AccountStore& store);

}  // namespace bank
