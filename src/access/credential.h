// Password hashing and the credential check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/user_file.h"

namespace bank {

// A yescrypt hash of `password` with a fresh random salt and the library's
// default cost: a 73-byte "$y$..." token. nullopt if the library fails, or for
// a password holding a zero byte, which the library could not hash whole.
std::optional<std::string> hash_password(std::string_view password);

// True when `password` is the one stored in `stored`: a "$y$" yescrypt hash, or
// clear text from an older file.
bool password_matches(std::string_view stored, std::string_view password);

bool is_hashed(std::string_view stored);

// The credential check: the first record of `zhanghu` exists and holds
// `password`. Every outcome costs one yescrypt computation, so the time taken
// does not tell an unknown account from a wrong password.
bool verify(const yonghubiao& table, std::string_view zhanghu, std::string_view password);
// The same check of the record that a lookup gave, or of none.
bool verify(const std::optional<yonghu>& record, std::string_view password);

}  // namespace bank
