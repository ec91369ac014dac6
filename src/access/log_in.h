// SPDX-License-Identifier: MIT
// The requests and the check that the login and the account check share.
#pragma once

#include <string>

#include "dialogue/session.h"

namespace bank {

// Asks for an account and its password (into *mima) and checks them against the
// account as it is now. On a match it prints "登录成功" and makes the account the
// session's; otherwise the screen says why. Ends the program without memory.
bool log_in(Session& session, std::string* mima);

}  // namespace bank
