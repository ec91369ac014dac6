// SPDX-License-Identifier: MIT
// Password hashes for tests: made once per password, and masked where two
// runs, each with its own fresh salt, are compared.
#pragma once

#include <map>
#include <stdexcept>
#include <string>

#include "access/credential.h"
#include "platform/console.h"
#include "support/printers.h"

namespace bank::testing {

// The hash of `password`, made once and kept for the rest of the test run.
inline const std::string& hashed(const std::string& password) {
  static std::map<std::string, std::string> hashes;
  auto [it, added] = hashes.try_emplace(password);
  if (added && hash_password(password, &it->second) != Hashing::done) {
    throw std::runtime_error("the password cannot be hashed");
  }
  return it->second;
}

// True when `stored` is a hash, and the hash of `password`, as the program's
// own check finds it.
inline bool is_hash_of(const std::string& stored, const std::string& password) {
  return is_hashed(stored) && verify(yonghu{"", stored, "", "", 0}, password) == Verdict::match;
}

// `bytes` with every token that is a hash replaced by "<hash>".
inline std::string mask_hashes(const std::string& bytes) {
  std::string masked;
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes.compare(i, 3, "$y$") == 0 && (i == 0 || is_blank(bytes[i - 1]))) {
      masked += "<hash>";
      while (i < bytes.size() && !is_blank(bytes[i])) ++i;
    } else {
      masked += bytes[i++];
    }
  }
  return masked;
}

}  // namespace bank::testing
