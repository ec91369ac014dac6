// SPDX-License-Identifier: MIT
#include "access/credential.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "support/reference_user_file.h"

namespace bank::testing {
namespace {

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

}  // namespace
}  // namespace bank::testing
