// SPDX-License-Identifier: MIT
// The connection string read by libpq itself as the program starts, so that
// one that cannot be read is refused at once, before the dialogue's menu,
// rather than at its first screen.
#pragma once

#include <string>

#include "platform/status.h"

namespace bank {

// Whether libpq can read `conninfo`. Loads libpq; where it cannot be loaded
// nothing is checked (the first connection says why it is missing). A string
// that cannot be read fails with "database: the connection string cannot be
// read (REASON)", where REASON is libpq's with nothing that it quoted
// (find_secrets): libpq quotes the string's own text there, and a password
// with it.
Status check_conninfo(const std::string& conninfo);

}  // namespace bank
