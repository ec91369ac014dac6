// SPDX-License-Identifier: MIT
#include "store/postgres/password_prompt.h"

#include "platform/terminal.h"

namespace bank {

std::optional<std::string> ask_for_password(const char* user) {
  return ask_secret_on_terminal("Password for user " + std::string(user ? user : "") + ": ");
}

}  // namespace bank
