// SPDX-License-Identifier: MIT
// The password asked at the terminal where nothing gave one, as libpq's programs ask.
#pragma once

#include <optional>
#include <string>

namespace bank {

// "Password for user teller: " on the controlling terminal, without echo.
// Nothing where standard input is no terminal, or nothing was typed.
std::optional<std::string> ask_for_password(const char* user);

}  // namespace bank
