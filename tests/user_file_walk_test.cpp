// The walks over a user file's bytes (the tokenizer, find_record, look_up) and
// the rewrites that copy lines in place, each checked against a plain
// reference on many made-up files: they must see exactly what a reader that
// tests one byte at a time sees, and write exactly what formatting every line
// writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/large_memory.h"
#include "store/user_file.h"
#include "support/rows.h"

namespace bank {
namespace {

using testing::Row;
using testing::row;
using testing::rows;

// The reference reader: a byte at a time, as the format describes it.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::optional<std::int32_t> reference_balance(const std::string& token) {
  std::size_t i = 0;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  if (i == token.size()) return std::nullopt;
  long long value = 0;
  for (; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9') return std::nullopt;
    value = value * 10 + (token[i] - '0');
    if (value > 3000000000LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

struct Reference {
  std::vector<Row> rows;
  bool damaged = false;
};

Reference reference_parse(const std::string& bytes) {
  std::vector<std::string> tokens;
  std::string token;
  for (char c : bytes) {
    if (is_blank(c)) {
      if (!token.empty()) tokens.push_back(token);
      token.clear();
    } else {
      token.push_back(c);
    }
  }
  if (!token.empty()) tokens.push_back(token);
  Reference ref;
  for (std::size_t i = 0; i < tokens.size(); i += 5) {
    std::optional<std::int32_t> yue;
    if (i + 4 < tokens.size()) yue = reference_balance(tokens[i + 4]);
    if (!yue) {
      ref.damaged = true;
      break;
    }
    ref.rows.push_back({tokens[i], tokens[i + 1], tokens[i + 2], tokens[i + 3], *yue});
  }
  return ref;
}

std::string reference_line(const Row& r) {
  return r.zhanghu + " " + r.mima + " " + r.xingming + " " + r.shenfenzheng + " " +
         std::to_string(r.yue) + "\r\n";
}

std::string reference_rewrite(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& r : rows) out += reference_line(r);
  return out;
}

// Made-up files: tokens of every byte that is no blank, runs of every blank,
// both written forms, damage, and sizes around the 64-byte blocks of the walk.
class Maker {
 public:
  explicit Maker(unsigned seed) : random_(seed) {}

  std::string token() {
    static const char* kCommon[] = {"1001",       "1002",        "7",          "pw",  "$y$j9T$x",
                                    "-5",         "+5",          "0",          "007", "-0",
                                    "2147483647", "-2147483648", "2147483648", "+-1", "-"};
    if (pick(3) == 0) return kCommon[pick(std::size(kCommon))];
    std::string t;
    for (std::size_t n = 1 + pick(pick(4) == 0 ? 70 : 8); n > 0; --n) {
      char c;
      do c = static_cast<char>(pick(256));
      while (is_blank(c));
      t.push_back(pick(2) ? c : static_cast<char>('0' + pick(10)));
    }
    return t;
  }

  std::string balance() {
    static const char* kBalances[] = {"0",  "5",   "-5", "100",  "2147483647", "-2147483648",
                                      "+7", "007", "-0", "-007", "99999"};
    return kBalances[pick(std::size(kBalances))];
  }

  std::string blanks() {
    static const char* kBlanks[] = {" ", "\r\n", "\n", "\t", "\v", "\f", "\r", "  ", "\r\n\r\n"};
    return pick(4) ? " " : kBlanks[pick(std::size(kBlanks))];
  }

  // One file; `tidy` makes most of it the rewrite form.
  std::string file() {
    std::string out;
    const bool tidy = pick(2) == 0;
    for (std::size_t n = pick(12); n > 0; --n) {
      std::string fields[5] = {pick(3) ? std::string(1, static_cast<char>('1' + pick(4))) : token(),
                               token(), token(), token(), pick(8) ? balance() : token()};
      if (tidy) {
        out += fields[0] + " " + fields[1] + " " + fields[2] + " " + fields[3] + " " + fields[4] +
               "\r\n";
      } else {
        if (pick(3) == 0) out += "\r\n";
        for (const std::string& f : fields) out += f + blanks();
      }
    }
    if (pick(6) == 0) out += token();  // a partial record
    if (pick(4) == 0) out += blanks();
    // Now and then exactly a multiple of the 64-byte block, ending in a token.
    if (pick(5) == 0) out += std::string(64 - out.size() % 64, 'z');
    return out;
  }

  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

 private:
  std::mt19937 random_;
};

constexpr int kFiles = 3000;

TEST(Walk, ParseSeesWhatAByteAtATimeReaderSees) {
  Maker maker(1);
  for (int i = 0; i < kFiles; ++i) {
    const std::string bytes = maker.file();
    Reference ref = reference_parse(bytes);
    yonghubiao table = parse_user_file(bytes);
    ASSERT_EQ(rows(table), ref.rows) << ::testing::PrintToString(bytes);
    ASSERT_EQ(table.damaged, ref.damaged) << ::testing::PrintToString(bytes);
  }
}

TEST(Walk, EveryByteThatIsNoBlankIsPartOfAToken) {
  // Each byte value once, in a token that sits at every place of a block.
  for (int c = 0; c < 256; ++c) {
    if (is_blank(static_cast<char>(c))) continue;
    for (std::size_t at = 0; at < 70; ++at) {
      std::string bytes = std::string(at, ' ') + "a" + static_cast<char>(c) + "b x y z 1";
      yonghubiao table = parse_user_file(bytes);
      ASSERT_EQ(table.size(), 1u) << c << " " << at;
      EXPECT_EQ(table.records[0].zhanghu, std::string("a") + static_cast<char>(c) + "b");
    }
  }
}

TEST(Walk, ATokenEndsAtTheEndOfTheBytes) {
  // The balance runs to the last byte, at a block's end and around it.
  for (std::size_t size : {63u, 64u, 65u, 127u, 128u, 129u}) {
    const std::string head = "a b c d ";
    std::string bytes = head + std::string(size - head.size() - 1, '0') + "7";
    yonghubiao table = parse_user_file(bytes);
    ASSERT_EQ(table.size(), 1u) << size;
    EXPECT_FALSE(table.damaged) << size;
    EXPECT_EQ(table.records[0].yue, 7) << size;
  }
  EXPECT_TRUE(parse_user_file(std::string(57, ' ') + "a b c 7").damaged);
  yonghubiao table = parse_user_file(std::string(57, ' ') + "a b c d 7");
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.records[0].yue, 7);
}

TEST(Walk, BalancesAtTheEdgesOfTheRange) {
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
               {"1", 1},
               {"+", std::nullopt}};
  for (const Case& c : cases) {
    yonghubiao table = parse_user_file(std::string("a b c d ") + c.balance);
    ASSERT_EQ(table.damaged, !c.value) << c.balance;
    if (c.value) {
      EXPECT_EQ(table.records[0].yue, *c.value) << c.balance;
    }
  }
}

TEST(Walk, FindRecordAndLookUpGiveWhatFindGivesInTheTable) {
  Maker maker(2);
  for (int i = 0; i < kFiles; ++i) {
    const std::string bytes = maker.file();
    yonghubiao table = parse_user_file(bytes);
    for (std::string zhanghu : {"1", "2", "3", "4", "1001", "7", "", "12"}) {
      std::optional<std::size_t> index = find(table, zhanghu);
      std::optional<yonghu> found = find_record(bytes, zhanghu);
      Lookup lookup = look_up(bytes, zhanghu);
      ASSERT_EQ(found.has_value(), index.has_value()) << ::testing::PrintToString(bytes);
      ASSERT_EQ(lookup.record.has_value(), index.has_value());
      EXPECT_EQ(lookup.damaged, table.damaged);
      if (!index) continue;
      EXPECT_EQ(row(*found), row(table.records[*index]));
      EXPECT_EQ(row(*lookup.record), row(table.records[*index]));
      // Both refer into the bytes, at the record's own place.
      EXPECT_EQ(found->zhanghu.data() - bytes.data(),
                table.records[*index].zhanghu.data() - table.source().data());
      EXPECT_EQ(lookup.record->zhanghu.data(), found->zhanghu.data());
    }
  }
}

TEST(Walk, LookUpTellsTheRewriteForm) {
  Maker maker(3);
  int in_form = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string bytes = maker.file();
    yonghubiao table = parse_user_file(bytes);
    bool expected = !table.damaged && bytes == reference_rewrite(rows(table));
    ASSERT_EQ(look_up(bytes, "1").in_rewrite_form, expected) << ::testing::PrintToString(bytes);
    in_form += expected;
  }
  EXPECT_GT(in_form, kFiles / 20) << "the made-up files test the rewrite form too";
  const std::string line = "1 a b c 5\r\n";
  EXPECT_TRUE(look_up("", "1").in_rewrite_form);
  EXPECT_TRUE(look_up(line + line, "1").in_rewrite_form);
  const std::vector<std::string> others = {"\r\n" + line,    line + "\r\n",    "1 a b c 5",
                                           "1 a b c 5\n",    "1 a  b c 5\r\n", "1\ta b c 5\r\n",
                                           "1 a b c +5\r\n", "1 a b c 05\r\n", "1 a b c -0\r\n",
                                           line + "1 a",     "1 a b c 5 \r\n", line + " " + line};
  for (const std::string& other : others) {
    EXPECT_FALSE(look_up(other, "1").in_rewrite_form) << ::testing::PrintToString(other);
  }
}

std::string rewritten(std::string_view bytes, const Lookup& lookup,
                      const std::optional<yonghu>& changed) {
  std::string out;
  bool all = rewrite(bytes, lookup, changed, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  EXPECT_TRUE(all);
  return out;
}

TEST(Walk, RewriteOfOneRecordIsTheRewriteFormOfTheChangedTable) {
  Maker maker(4);
  const std::string new_mima = "$y$new";
  for (int i = 0; i < kFiles; ++i) {
    const std::string bytes = maker.file();
    const std::string zhanghu = std::to_string(1 + maker.pick(4));
    Reference ref = reference_parse(bytes);
    if (ref.damaged) continue;  // a damaged file is never rewritten
    const Lookup lookup = look_up(bytes, zhanghu);
    std::vector<Row> expected = ref.rows;
    auto first = std::find_if(expected.begin(), expected.end(),
                              [&](const Row& r) { return r.zhanghu == zhanghu; });
    std::optional<yonghu> changed = lookup.record;
    switch (maker.pick(4)) {
      case 0:  // a deposit
        if (changed) changed->yue = first->yue = first->yue / 2 + 1;
        break;
      case 1:  // a new password
        if (changed) {
          changed->mima = new_mima;
          first->mima = new_mima;
        }
        break;
      case 2:  // a deletion
        if (changed) expected.erase(first);
        changed.reset();
        break;
      case 3:  // a record where there was none goes at the end
        if (!changed) {
          changed = yonghu{zhanghu, new_mima, "n", "i", 3};
          expected.push_back({zhanghu, new_mima, "n", "i", 3});
        }
        break;
    }
    ASSERT_EQ(rewritten(bytes, lookup, changed), reference_rewrite(expected))
        << ::testing::PrintToString(bytes) << " " << zhanghu;
  }
}

TEST(Walk, RewriteOfATableCopiesOnlyWhatStandsInPlace) {
  Maker maker(5);
  for (int i = 0; i < kFiles; ++i) {
    const std::string bytes = maker.file();
    yonghubiao table = parse_user_file(bytes);
    // Changes of every kind: fields kept elsewhere, balances, records gone.
    for (yonghu& r : table.records) {
      switch (maker.pick(5)) {
        case 0:
          r.mima = table.keep("kept");
          break;
        case 1:
          r.yue = r.yue == INT32_MAX ? 0 : r.yue + 1;
          break;
        case 2:
          r.zhanghu = table.keep(r.zhanghu);
          break;
      }
    }
    if (!table.records.empty() && maker.pick(2)) table.records.erase(table.records.begin());
    std::vector<Row> expected = rows(table);
    std::string pieces;
    int count = 0;
    ASSERT_TRUE(rewrite(table, [&](std::string_view piece) {
      pieces.append(piece);
      ++count;
      return true;
    }));
    ASSERT_EQ(pieces, reference_rewrite(expected)) << ::testing::PrintToString(bytes);
    EXPECT_EQ(format_rewrite(table), pieces);
  }
}

TEST(Walk, RewriteStopsAtTheFirstPieceTheSinkRefuses) {
  yonghubiao table = parse_user_file("1 a b c 5\r\n2 a b c +6\r\n3 a b c 7\r\n");
  int pieces = 0;
  EXPECT_FALSE(rewrite(table, [&](std::string_view) { return ++pieces > 1 ? false : true; }));
  EXPECT_EQ(pieces, 2);
}

TEST(LargeMemory, BlocksOfAnySizeHoldWhatIsWrittenInThem) {
  for (std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{3} << 20}) {
    FileBytes bytes(size);
    for (std::size_t i = 0; i < size; i += 4093) bytes[i] = static_cast<char>(i);
    bytes.resize(size * 2);
    for (std::size_t i = 0; i < size; i += 4093) ASSERT_EQ(bytes[i], static_cast<char>(i));
  }
}

}  // namespace
}  // namespace bank
