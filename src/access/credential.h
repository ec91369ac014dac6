// SPDX-License-Identifier: MIT
// Password hashing and the credential check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/account_store.h"

namespace bank {

enum class Hashing {
  done,
  zero_byte,  // the password holds a zero byte, which the library cannot hash whole
  failed,     // the library could not hash: no memory, or no random salt
};
// A yescrypt hash of `password` with a fresh random salt and the library's
// default cost, into *hash: a 73-byte "$y$..." token.
Hashing hash_password(std::string_view password, std::string* hash);

bool is_hashed(std::string_view stored);

enum class Verdict {
  match,
  mismatch,
  failed,  // the hash could not be computed, for want of memory: no verdict
};
// Whether the record a lookup gave exists and holds `password`, as a yescrypt
// hash or as an older file's clear text. Every outcome costs one yescrypt hash,
// so the time taken does not tell an unknown account from a wrong password.
Verdict verify(const std::optional<yonghu>& record, std::string_view password);
// The same check made inside a change: none where `password` is the record's,
// else what the change must do instead: refuse, or give up for want of memory.
std::optional<Edit> unless_verified(const std::optional<yonghu>& record, std::string_view password);

}  // namespace bank
