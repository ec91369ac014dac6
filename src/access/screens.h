// SPDX-License-Identifier: MIT
// The screens of the main menu: registration and login.
#pragma once

#include "dialogue/session.h"

namespace bank {

// Registers accounts until the user answers anything other than 1.
void zhucescreen(Session& session);

// Logs a user in and runs `function_menu` for the logged-in account; returns
// when that menu returns. A failed attempt asks again.
void yonghudlscreen(Session& session, void (*function_menu)(Session&));

}  // namespace bank
