// SPDX-License-Identifier: MIT
// The tokenizer's blank masks and the balance reader, on their own: every byte
// value at every place of a 64-byte block, tokens that end where the text
// ends, and balances at the edges of the signed 32-bit range and of the eight
// digits read at once. Then the block scanner, with each set of instructions
// this processor runs, against the rules it states, on made-up texts cut at
// every length.
#include "store/file/tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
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

// ---- The block scanner.

// What skip_records should skip of `text`, by the rules it states, read off
// the model: records from the first on while each is sound, known to its
// blank after it, not of the account, and, for the rewrite form, its line
// standing there as the rewrite form writes it right after the last.
std::size_t expected_skip(std::string_view text, std::string_view zhanghu, std::size_t max_record,
                          Skip how) {
  const yonghubiao table = read_table(text, max_record);
  const bool form = how == Skip::rewrite_form;
  std::size_t end = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const yonghu& r = table.records[i];
    const std::size_t start = table.starts[i], stop = table.ends[i];
    // The balance as the file writes it: the token that ends the record.
    std::size_t balance = stop;
    while (balance > start && !is_blank_byte(text[balance - 1])) --balance;
    const std::size_t digits = stop - balance;
    const bool all_digits = std::all_of(text.begin() + balance, text.begin() + stop,
                                        [](char c) { return c >= '0' && c <= '9'; });
    if (!all_digits || digits > 9 || stop >= text.size() || stop - start > max_record) break;
    // A record whose account begins as the one looked for is left alone, and
    // so is one at whose start too few bytes are there to tell.
    const std::size_t compared = std::min<std::size_t>(zhanghu.size(), 16);
    if (start + compared + (zhanghu.size() <= 16 ? 1 : 0) > text.size()) break;
    if (!zhanghu.empty() && text.compare(start, compared, zhanghu.substr(0, compared)) == 0 &&
        (zhanghu.size() > 16 || is_blank_byte(text[start + zhanghu.size()]))) {
      break;
    }
    if (form) {
      const std::string line = format_line(r);
      if (start != end || text.compare(start, line.size(), line) != 0 || text[balance] == '-') {
        break;
      }
      end = stop + 2;
    } else {
      end = stop;
    }
  }
  return end;
}

// Texts of records that the scanner skips (in the rewrite form, or with other
// blanks) and, now and then, one it does not: a sign, ten digits, a leading
// zero, a letter in the balance, a long record, a tab, the account's own.
std::string made_up_text(std::mt19937& random, bool tidy) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  auto token = [&](int longest) {
    std::string t;
    for (int n = 1 + pick(longest); n > 0; --n) {
      char c;
      do c = static_cast<char>(pick(256));
      while (is_blank_byte(c));
      t.push_back(pick(3) ? static_cast<char>('a' + pick(26)) : c);
    }
    return t;
  };
  std::string text;
  for (int n = pick(40); n > 0; --n) {
    std::string fields[5] = {pick(8) ? std::to_string(1000 + pick(20)) : token(20), token(12),
                             token(8), token(18), std::to_string(pick(100000000))};
    switch (pick(30)) {
      case 0:
        fields[4] = "-" + fields[4];
        break;
      case 1:
        fields[4] = "1234567890";
        break;
      case 2:
        fields[4] = "0" + fields[4];
        break;
      case 3:
        fields[4] += "x";
        break;
      case 4:
        fields[2] = std::string(150 + pick(200), 'n');
        break;
      case 5:
        fields[0] = "1001";
        break;
      case 6:
        fields[0] = "10010";
        break;
    }
    const bool tab = pick(40) == 0;
    if (tidy && pick(20)) {
      text += fields[0] + " " + fields[1] + (tab ? "\t" : " ") + fields[2] + " " + fields[3] + " " +
              fields[4] + "\r\n";
    } else {
      for (const std::string& f : fields) text += f + (pick(3) ? " " : pick(2) ? "\n" : "\r\n  ");
    }
  }
  return text;
}

class Scanning : public ::testing::TestWithParam<Scanner> {
 protected:
  void SetUp() override { use_scanner(GetParam()); }
  void TearDown() override { use_scanner(before_); }

 private:
  const Scanner before_ = scanner_in_use();
};

INSTANTIATE_TEST_SUITE_P(Scanners, Scanning, ::testing::ValuesIn(available_scanners()),
                         [](const auto& info) { return std::string(scanner_name(info.param)); });

TEST_P(Scanning, SkipsWhatItsRulesSayAtEveryLengthOfTheText) {
  std::mt19937 random(11);
  int skipped_far = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string text = made_up_text(random, i % 3 != 0);
    const std::string zhanghu = i % 4 == 0 ? "1001" : i % 4 == 1 ? "" : "10031003100310031003";
    for (std::size_t max_record : {std::size_t{60}, std::size_t{65536}}) {
      for (std::size_t size = 0; size <= text.size(); size += 1 + size / 16) {
        // A buffer of the exact size, so that the sanitizers see a read past it.
        std::unique_ptr<char[]> exact(new char[size + 1]);
        std::memcpy(exact.get(), text.data(), size);
        const std::string_view cut(exact.get(), size);
        for (Skip how : {Skip::records, Skip::rewrite_form}) {
          const Skipped skipped = skip_records(cut, zhanghu, max_record, how);
          ASSERT_EQ(skipped.end, expected_skip(cut, zhanghu, max_record, how))
              << ::testing::PrintToString(std::string(cut)) << " how " << static_cast<int>(how)
              << " max_record " << max_record;
          skipped_far += skipped.end > 1000;
        }
      }
    }
  }
  EXPECT_GT(skipped_far, 100) << "the texts hold long runs of records to skip";
}

TEST_P(Scanning, TellsWhereTheTextRanOutFromWhereItStopped) {
  const std::string line = "1000 pw name 110101 5\r\n";
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += line;
  // All of it skipped, and the text ran out: more of it could be skipped.
  Skipped all = skip_records(lines, "", 65536, Skip::rewrite_form);
  EXPECT_EQ(all.end, lines.size());
  EXPECT_TRUE(all.ran_out);
  // A line cut short ran out too; a line that is not in the rewrite form stops it.
  Skipped cut = skip_records(std::string_view(lines).substr(0, lines.size() - 3), "", 65536,
                             Skip::rewrite_form);
  EXPECT_EQ(cut.end, lines.size() - line.size());
  EXPECT_TRUE(cut.ran_out);
  const std::string odd = lines + "1000 pw name 110101 +5\r\n" + lines;
  Skipped stopped = skip_records(odd, "", 65536, Skip::rewrite_form);
  EXPECT_EQ(stopped.end, lines.size());
  EXPECT_FALSE(stopped.ran_out);
  // The record of the account is left to the plain walk.
  Skipped account =
      skip_records(lines + "1001 pw name 110101 5\r\n" + lines, "1001", 65536, Skip::records);
  EXPECT_EQ(account.end, lines.size() - 2);
  EXPECT_FALSE(account.ran_out);
}

}  // namespace
}  // namespace bank::testing
