// SPDX-License-Identifier: MIT
#include "access/credential.h"

#include <crypt.h>

#include <cstring>
#include <memory>

namespace bank {
namespace {

constexpr std::string_view kHashPrefix = "$y$";

// A hash of no account's password. Checking a password that has no stored
// hash against it costs what checking a real hash costs.
constexpr const char* kDummyHash =
    "$y$j9T$d4Hhox.TJ1.oqzklEz/el/$KB.k6zxQddo/bWGjYXSOEoMK6xEPNKvLXk7s7xUUIi8";

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  // Over the longer of the two, so that the time depends on the lengths only.
  std::size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Hashes `password` with the salt and cost of `setting` into *out.
// REQUIRES: `password` holds no zero byte.
Hashing crypt_with(std::string_view password, const std::string& setting, std::string* out) {
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* hashed = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // Some versions signal failure with a result that starts with '*'.
  if (hashed == nullptr || hashed[0] == '*') return Hashing::failed;
  *out = hashed;
  return Hashing::done;
}

bool holds_zero_byte(std::string_view password) {
  return password.find('\0') != std::string_view::npos;
}

}  // namespace

bool is_hashed(std::string_view stored) { return stored.substr(0, 3) == kHashPrefix; }

Hashing hash_password(std::string_view password, std::string* hash) {
  if (holds_zero_byte(password)) return Hashing::zero_byte;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null rbytes lets the library take the salt from the system's random source.
  if (crypt_gensalt_rn(kHashPrefix.data(), 0, nullptr, 0, setting, sizeof setting) == nullptr) {
    return Hashing::failed;
  }
  return crypt_with(password, setting, hash);
}

Verdict verify(const std::optional<yonghu>& record, std::string_view password) {
  // A password holding a zero byte cannot be hashed whole, so it matches no
  // hash; a clear-text password is compared as the bytes it is.
  std::string hashed;
  if (record && is_hashed(record->mima)) {
    if (holds_zero_byte(password)) return Verdict::mismatch;
    if (crypt_with(password, record->mima, &hashed) == Hashing::failed) {
      // The library gives the same error for a hash it cannot read (a damaged
      // file's) as for memory it cannot get; a hash it surely can read tells
      // which. No password matches a damaged hash.
      std::string probe;
      return crypt_with(password, kDummyHash, &probe) == Hashing::failed ? Verdict::failed
                                                                         : Verdict::mismatch;
    }
    return equal_in_constant_time(hashed, record->mima) ? Verdict::match : Verdict::mismatch;
  }
  if (!holds_zero_byte(password) && crypt_with(password, kDummyHash, &hashed) == Hashing::failed) {
    return Verdict::failed;
  }
  return record && equal_in_constant_time(record->mima, password) ? Verdict::match
                                                                  : Verdict::mismatch;
}

std::optional<Edit> unless_verified(const std::optional<yonghu>& record,
                                    std::string_view password) {
  switch (verify(record, password)) {
    case Verdict::match:
      return std::nullopt;
    case Verdict::mismatch:
      return Edit::refuse(Refusal::wrong_password);
    case Verdict::failed:
      break;
  }
  return Edit::cannot_hash();
}

}  // namespace bank
