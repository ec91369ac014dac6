// SPDX-License-Identifier: MIT
// The password that the server asks for where nothing gave one (neither the
// connection string, PGPASSWORD, the service file nor ~/.pgpass), asked of
// the person at the terminal as libpq's own programs ask for it.
#pragma once

#include <optional>
#include <string>

namespace bank {

// Asks for the password of `user` on the controlling terminal, without echo
// and apart from standard output: "Password for user teller: ". Nothing
// where standard input is no terminal, or where nothing was typed.
std::optional<std::string> ask_for_password(const char* user);

}  // namespace bank
