// The tokenizer's blank masks and the balance reader, on their own: every byte
// value at every place of a 64-byte block, tokens that end where the text
// ends, and balances at the edges of the signed 32-bit range and of the eight
// digits read at once.
#include "store/tokens.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/reference_user_file.h"

namespace bank::testing {
namespace {

// The tokens of `text`, in order, as the tokenizer gives them.
std::vector<std::string> tokens_of(std::string_view text) {
  Tokenizer tokens(text);
  std::vector<std::string> out;
  for (std::string_view t = tokens.next(); !t.empty(); t = tokens.next()) out.emplace_back(t);
  return out;
}

TEST(Tokens, TheBlankMaskIsTheSixBlanksAtEveryPlaceOfABlock) {
  for (int c = 0; c < 256; ++c) {
    const char byte = static_cast<char>(c);
    ASSERT_EQ(bank::is_blank_byte(byte), testing::is_blank_byte(byte)) << c;
    for (std::size_t at = 0; at < kBlock; ++at) {
      std::string block(kBlock, 'x');
      block[at] = byte;
      const std::uint64_t bit = std::uint64_t{1} << at;
      EXPECT_EQ((blank_bits(block.data(), kBlock) & bit) != 0, testing::is_blank_byte(byte))
          << c << " at " << at;
      EXPECT_EQ(blank_bits(block.data(), kBlock) & ~bit, 0u) << c << " at " << at;
    }
  }
  // Past the bytes that are there, everything counts as blank.
  const std::string three = "abc";
  EXPECT_EQ(blank_bits(three.data(), three.size()), ~std::uint64_t{0} << 3);
}

TEST(Tokens, EveryByteThatIsNoBlankIsPartOfAToken) {
  // Each byte value once, in a token that sits at every place of a block and
  // across the edge of the next.
  for (int c = 0; c < 256; ++c) {
    if (testing::is_blank_byte(static_cast<char>(c))) continue;
    for (std::size_t at = 0; at < 70; ++at) {
      const std::string name = std::string("a") + static_cast<char>(c) + "b";
      const std::string text = std::string(at, ' ') + name + " x";
      EXPECT_EQ(tokens_of(text), (std::vector<std::string>{name, "x"})) << c << " at " << at;
    }
  }
}

TEST(Tokens, ATokenEndsAtTheEndOfTheText) {
  // The last token runs to the last byte, at a block's end and around it.
  for (std::size_t size : {1u, 63u, 64u, 65u, 127u, 128u, 129u}) {
    const std::string text = "a\tb\nc " + std::string(size, '7');
    EXPECT_EQ(tokens_of(text), (std::vector<std::string>{"a", "b", "c", std::string(size, '7')}))
        << size;
    // A token as long as the whole text, and blanks to its end.
    EXPECT_EQ(tokens_of(std::string(size, 'z')), std::vector<std::string>{std::string(size, 'z')});
    EXPECT_EQ(tokens_of(std::string(size, '\r')), std::vector<std::string>{});
  }
  EXPECT_EQ(tokens_of(""), std::vector<std::string>{});
}

// parse_balance reads the eight bytes before a balance's end; here they are
// blanks, as they are in a record.
std::optional<std::int32_t> balance_of(const std::string& token) {
  const std::string record = std::string(8, ' ') + token;
  std::int32_t value = 0;
  if (!parse_balance(std::string_view(record).substr(8), &value)) return std::nullopt;
  return value;
}

TEST(Tokens, BalancesAtTheEdgesOfTheRange) {
  struct Case {
    const char* balance;
    std::optional<std::int32_t> value;
  } cases[] = {{"2147483647", 2147483647},
               {"+2147483647", 2147483647},
               {"-2147483648", INT32_MIN},
               {"2147483648", std::nullopt},
               {"+2147483648", std::nullopt},
               {"-2147483649", std::nullopt},
               {"99999999999999999999", std::nullopt},
               {"00000000000000000000001", 1},
               {"-0", 0},
               {"+0", 0},
               {"-00", 0},
               {"+", std::nullopt},
               {"-", std::nullopt},
               {"+-1", std::nullopt},
               {"-+1", std::nullopt},
               {"--1", std::nullopt},
               {"1-", std::nullopt},
               {"12a", std::nullopt},
               {"\xd9", std::nullopt},
               // Around the eight digits that are read at once.
               {"12345678", 12345678},
               {"99999999", 99999999},
               {"-99999999", -99999999},
               {"00000000", 0},
               {"+0000007", 7},
               {"123456789", 123456789},
               {"-1234567", -1234567},
               {"1234567a", std::nullopt},
               {"a1234567", std::nullopt},
               {"1234/678", std::nullopt},
               {"1234:678", std::nullopt},
               {"12\x80"
                "45678",
                std::nullopt},
               {"1", 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(balance_of(c.balance), c.value) << c.balance;
  }
  // The bytes before the digits never count, whatever they are.
  for (int c = 0; c < 256; ++c) {
    const std::string record = std::string(7, static_cast<char>(c)) + "x12";
    std::int32_t value = 0;
    ASSERT_TRUE(parse_balance(std::string_view(record).substr(8), &value)) << c;
    EXPECT_EQ(value, 12);
  }
}

}  // namespace
}  // namespace bank::testing
