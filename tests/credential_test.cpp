#include "access/credential.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <regex>

namespace bank {
namespace {

TEST(HashPassword, MakesASaltedYescryptHashThatCryptVerifies) {
  std::optional<std::string> a = hash_password("secret");
  std::optional<std::string> b = hash_password("secret");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 73u);
  EXPECT_TRUE(std::regex_match(*a, std::regex(R"(\$y\$j9T\$[./0-9A-Za-z]+\$[./0-9A-Za-z]{43})")))
      << *a;
  EXPECT_NE(*a, *b) << "each hash has its own salt";
  struct crypt_data data = {};
  EXPECT_STREQ(crypt_r("secret", a->c_str(), &data), a->c_str());
}

TEST(HashPassword, RefusesAPasswordThatTheLibraryWouldCut) {
  EXPECT_EQ(hash_password(std::string("ab\0cd", 5)), std::nullopt);
}

TEST(Verify, ChecksTheFirstRecordOfTheAccountOnly) {
  std::string hash = *hash_password("hashed-pw");
  yonghubiao table = parse_user_file("clear clear-pw n i 0\r\nh " + hash +
                                     " n i 0\r\ndup first n i 0\r\ndup second n i 0\r\n"
                                     "long " + std::string(49, 'p') + " n i 0\r\n");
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
      {"dup", "first", true},
      {"dup", "second", false},
      {"nobody", "clear-pw", false},
      {"long", std::string(49, 'p'), true},
      {"clear", std::string("clear-pw\0", 9), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify(table, c.zhanghu, c.password), c.passes) << c.zhanghu << " " << c.password;
  }
}

TEST(Verify, AnEmptyTableLetsNobodyIn) {
  EXPECT_FALSE(verify(parse_user_file(""), "any", "any"));
}

}  // namespace
}  // namespace bank
