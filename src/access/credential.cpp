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
  // Runs over the longer of the two whatever they hold, so the time depends on
  // the lengths only.
  std::size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Hashes `password` with the salt and cost of `setting`; nullopt on failure.
std::optional<std::string> crypt_with(std::string_view password, const std::string& setting) {
  if (password.find('\0') != std::string_view::npos) return std::nullopt;
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* hashed = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // Some versions signal failure with a result that starts with '*'.
  if (hashed == nullptr || hashed[0] == '*') return std::nullopt;
  return std::string(hashed);
}

}  // namespace

bool is_hashed(std::string_view stored) { return stored.substr(0, 3) == kHashPrefix; }

std::optional<std::string> hash_password(std::string_view password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null rbytes lets the library take the salt from the system's random source.
  if (crypt_gensalt_rn(kHashPrefix.data(), 0, nullptr, 0, setting, sizeof setting) == nullptr) {
    return std::nullopt;
  }
  return crypt_with(password, setting);
}

bool password_matches(std::string_view stored, std::string_view password) {
  if (is_hashed(stored)) {
    std::optional<std::string> hashed = crypt_with(password, std::string(stored));
    return hashed.has_value() && equal_in_constant_time(*hashed, stored);
  }
  crypt_with(password, kDummyHash);
  return equal_in_constant_time(stored, password);
}

bool verify(const yonghubiao& table, std::string_view zhanghu, std::string_view password) {
  std::optional<std::size_t> index = find(table, zhanghu);
  return verify(index ? std::optional<yonghu>(table.records[*index]) : std::nullopt, password);
}

bool verify(const std::optional<yonghu>& record, std::string_view password) {
  if (!record) {
    crypt_with(password, kDummyHash);
    return false;
  }
  return password_matches(record->mima, password);
}

}  // namespace bank
