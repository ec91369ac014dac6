// SPDX-License-Identifier: MIT
// The six operations of the function menu. Each runs its dialogue and returns.
#pragma once

#include "dialogue/session.h"

namespace bank {

void zhanghuye(Session& session);  // balance query of the logged-in account
void cunkuan(Session& session);    // deposit
void qukuan(Session& session);     // withdrawal
void zhanghucr(Session& session);  // account check: log in to another account
void zhanghuxg(Session& session);  // password change
void zhanghusc(Session& session);  // account deletion

}  // namespace bank
