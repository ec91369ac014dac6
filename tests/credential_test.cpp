// SPDX-License-Identifier: MIT
#include "access/credential.h"

#include <crypt.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/reference_user_file.h"

namespace {

// The settings of every hash that the program asks libxcrypt for, in order.
std::vector<std::string> hashed_with;

}  // namespace

// The program's calls of libxcrypt's crypt_rn come here, defined in the test
// binary, and go on to the library's own: so a test can tell how many hashes
// a check cost, and at what cost each.
extern "C" char* crypt_rn(const char* phrase, const char* setting, void* data, int size) noexcept {
  using CryptRn = char* (*)(const char*, const char*, void*, int);
  static const auto library = reinterpret_cast<CryptRn>(::dlsym(RTLD_NEXT, "crypt_rn"));
  if (library == nullptr) return nullptr;
  if (setting != nullptr) hashed_with.emplace_back(setting);
  return library(phrase, setting, data, size);
}

namespace bank::testing {
namespace {

// The parameters of a yescrypt setting or hash, "$y$j9T$" for the default cost.
std::string cost_of(std::string_view setting) {
  const std::size_t third = setting.find('$', 3);
  return std::string(setting.substr(0, third == std::string_view::npos ? 0 : third + 1));
}

// Whether `hash` is "$y$j9T$", a salt, "$" and 43 characters of the hash,
// each of crypt's alphabet: the library's default cost, in full.
bool is_default_yescrypt(std::string_view hash) {
  auto of_alphabet = [](char c) {
    return c == '.' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
           (c >= 'a' && c <= 'z');
  };
  constexpr std::string_view kHead = "$y$j9T$";
  if (hash.substr(0, kHead.size()) != kHead) return false;
  hash.remove_prefix(kHead.size());
  const std::size_t dollar = hash.find('$');
  if (dollar == std::string_view::npos || dollar == 0) return false;
  const std::string_view salt = hash.substr(0, dollar), rest = hash.substr(dollar + 1);
  return rest.size() == 43 && std::all_of(salt.begin(), salt.end(), of_alphabet) &&
         std::all_of(rest.begin(), rest.end(), of_alphabet);
}

TEST(HashPassword, MakesASaltedYescryptHashThatCryptVerifies) {
  std::string a, b;
  ASSERT_EQ(hash_password("secret", &a), Hashing::done);
  ASSERT_EQ(hash_password("secret", &b), Hashing::done);
  EXPECT_EQ(a.size(), 73u);
  EXPECT_TRUE(is_default_yescrypt(a)) << a;
  EXPECT_NE(a, b) << "each hash has its own salt";
  struct crypt_data data = {};
  EXPECT_STREQ(crypt_r("secret", a.c_str(), &data), a.c_str());
}

TEST(HashPassword, RefusesAPasswordThatTheLibraryWouldCut) {
  std::string hash;
  // The explicit length 5 keeps the zero byte and "cd"; crypt reads a C string and would hash only
  // "ab", so that "ab" would pass too.
  EXPECT_EQ(hash_password(std::string("ab\0cd", 5), &hash), Hashing::zero_byte);
}

TEST(Verify, ChecksTheFirstRecordOfTheAccountOnly) {
  std::string hash;
  ASSERT_EQ(hash_password("hashed-pw", &hash), Hashing::done);
  yonghubiao table = read_table("clear clear-pw n i 0\r\nh " + hash +
                                " n i 0\r\ndup first n i 0\r\ndup second n i 0\r\n"
                                "long " +
                                std::string(49, 'p') + " n i 0\r\nbad $y$broken n i 0\r\n");
  struct Case {
    const char* zhanghu;
    // A std::string, not a C string, so that a case can end in a zero byte: "hashed-pw\0" with
    // length 10 must not pass as "hashed-pw".
    std::string password;
    bool passes;
  } cases[] = {
      {"clear", "clear-pw", true},
      {"clear", "Clear-pw", false},
      {"clear", "clear-p", false},
      {"clear", "clear-pww", false},
      {"h", "hashed-pw", true},
      {"h", "Hashed-pw", false},
      {"h", "hashed-p", false},
      {"h", hash, false},
      {"h", std::string("hashed-pw\0", 10), false},
      {"dup", "first", true},
      {"dup", "second", false},
      {"nobody", "clear-pw", false},
      {"long", std::string(49, 'p'), true},
      {"clear", std::string("clear-pw\0", 9), false},
      // A hash the library cannot read lets nobody in, and is no failure.
      {"bad", "$y$broken", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify(first_record(table, c.zhanghu), c.password),
              c.passes ? Verdict::match : Verdict::mismatch)
        << c.zhanghu << " " << c.password;
  }
}

TEST(Verify, NoRecordLetsNobodyIn) { EXPECT_EQ(verify(std::nullopt, "any"), Verdict::mismatch); }

// Whether the account exists, and how its password is kept, must not show in
// the time a check takes: every check costs one yescrypt hash at the cost of
// the hashes the program makes, the right password or a wrong one.
TEST(Verify, EveryCheckCostsOneHashAtTheProgramsCostWhateverTheAccount) {
  std::string hash;
  ASSERT_EQ(hash_password("hashed-pw", &hash), Hashing::done);
  const std::string cost = cost_of(hash);
  ASSERT_EQ(cost, "$y$j9T$");
  const yonghu clear{"c", "clear-pw", "n", "i", 0}, hashed{"h", hash, "n", "i", 0};
  struct Case {
    const char* what;
    std::optional<yonghu> record;
    std::string password;
  } cases[] = {
      {"no such account", std::nullopt, "clear-pw"},
      {"no such account, a hash typed", std::nullopt, hash},
      {"clear text, right", clear, "clear-pw"},
      {"clear text, wrong", clear, "clear-p"},
      {"hashed, right", hashed, "hashed-pw"},
      {"hashed, wrong", hashed, "hashed-p"},
  };
  for (const Case& c : cases) {
    hashed_with.clear();
    verify(c.record, c.password);
    ASSERT_EQ(hashed_with.size(), 1u) << c.what;
    EXPECT_EQ(cost_of(hashed_with[0]), cost) << c.what;
  }
}

}  // namespace
}  // namespace bank::testing
