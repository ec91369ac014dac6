// SPDX-License-Identifier: MIT
// The connection string read by libpq at the start: refused before the menu.
#pragma once

#include <string>

#include "platform/status.h"

namespace bank {

// Without libpq nothing is checked (the first connection says why). Fails with
// "database: the connection string cannot be read (REASON)", REASON quoting none of it.
Status check_conninfo(const std::string& conninfo);

}  // namespace bank
