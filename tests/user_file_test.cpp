#include "store/user_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/rows.h"

namespace bank {
namespace {

using testing::Row;
using testing::row;
using testing::rows;

const std::vector<Row> kTwo = {{"1001", "pw1", "Zhang", "110101199001011234", 100},
                               {"1002", "pw2", "Li", "110101199202022345", -5}};

TEST(ParseUserFile, ReadsEveryFormThatTheWritersLeave) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"registrations only",
       "\r\n1001 pw1 Zhang 110101199001011234 100\r\n"
       "1002 pw2 Li 110101199202022345 -5"},
      {"rewrite form",
       "1001 pw1 Zhang 110101199001011234 100\r\n"
       "1002 pw2 Li 110101199202022345 -5\r\n"},
      {"append after rewrite",
       "1001 pw1 Zhang 110101199001011234 100\r\n"
       "\r\n1002 pw2 Li 110101199202022345 -5"},
      {"empty lines",
       "\r\n\r\n1001 pw1 Zhang 110101199001011234 100\r\n\r\n\r\n"
       "1002 pw2 Li 110101199202022345 -5\r\n\r\n"},
      {"bare LF", "1001 pw1 Zhang 110101199001011234 100\n1002 pw2 Li 110101199202022345 -5\n"},
      {"two records on one line",
       "1001 pw1 Zhang 110101199001011234 100 1002 pw2 Li 110101199202022345 -5"},
      {"one record over lines, tabs and form feeds",
       "1001\tpw1\nZhang\v110101199001011234\f100\r1002 pw2 Li 110101199202022345 -5"},
      {"plus sign on the balance",
       "1001 pw1 Zhang 110101199001011234 +100\n1002 pw2 Li 110101199202022345 -5"},
  };
  for (const Case& c : cases) {
    yonghubiao table = parse_user_file(c.bytes);
    EXPECT_EQ(rows(table), kTwo) << c.what;
    EXPECT_FALSE(table.damaged) << c.what;
  }
}

TEST(ParseUserFile, EmptyAndBlankFilesHoldNoRecords) {
  for (std::string bytes : {"", "   ", "\r\n\r\n", " \t\n\v\f\r"}) {
    yonghubiao table = parse_user_file(bytes);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.damaged);
  }
}

TEST(ParseUserFile, EveryTruncationKeepsTheWholeRecordsBeforeIt) {
  const std::string file =
      "1001 pw1 Zhang 110101199001011234 100\r\n1002 pw2 Li 110101199202022345 -5\r\n";
  for (std::size_t n = 0; n <= file.size(); ++n) {
    const std::string prefix = file.substr(0, n);
    std::vector<std::string> tokens;
    std::size_t pos = 0;
    while ((pos = prefix.find_first_not_of(" \r\n", pos)) != std::string::npos) {
      std::size_t end = prefix.find_first_of(" \r\n", pos);
      tokens.push_back(prefix.substr(pos, end - pos));
      pos = end;
    }
    // A cut inside a balance leaves a shorter number, which is still a whole
    // record; a cut that leaves one to four tokens, or a minus sign alone, is
    // damage.
    bool damaged = tokens.size() % 5 != 0 || (!tokens.empty() && tokens.back() == "-");
    std::size_t whole = tokens.size() / 5 - (damaged && tokens.size() % 5 == 0 ? 1 : 0);
    yonghubiao table = parse_user_file(prefix);
    ASSERT_EQ(table.damaged, damaged) << n;
    ASSERT_EQ(table.size(), whole) << n;
    for (std::size_t i = 0; i < whole; ++i) {
      Row expected = kTwo[i];
      expected.yue = std::stoi(tokens[i * 5 + 4]);
      EXPECT_EQ(rows(table)[i], expected) << n;
    }
  }
}

TEST(ParseUserFile, DamageKeepsTheRecordsBeforeItAndIsReported) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t kept;
  } cases[] = {
      {"one token after", "1001 pw1 Zhang 110101199001011234 100\r\n1002", 1},
      {"four tokens after", "1001 pw1 Zhang 110101199001011234 100\r\n1002 pw2 Li 1101", 1},
      {"letters for a balance", "1001 pw1 Zhang 110101199001011234 abc\r\n", 0},
      {"digits then letters", "1001 pw1 Zhang 110101199001011234 100x 1002 a b c 0", 0},
      {"above the 32-bit range", "1001 pw1 Zhang 110101199001011234 2147483648", 0},
      {"below the 32-bit range", "1001 pw1 Zhang 110101199001011234 -2147483649", 0},
      {"a sign alone", "1001 pw1 Zhang 110101199001011234 -", 0},
      {"two signs", "1001 pw1 Zhang 110101199001011234 +-1", 0},
      {"damage in the middle",
       "1001 pw1 Zhang 110101199001011234 100\r\nbad record with no number\r\n"
       "1002 pw2 Li 110101199202022345 -5\r\n",
       1},
  };
  for (const Case& c : cases) {
    yonghubiao table = parse_user_file(c.bytes);
    EXPECT_TRUE(table.damaged) << c.what;
    EXPECT_EQ(table.size(), c.kept) << c.what;
  }
}

TEST(ParseUserFile, KeepsDuplicatesInFileOrderAndFindGivesTheFirst) {
  yonghubiao table = parse_user_file("7 first a b 1\r\n8 x y z 2\r\n7 second c d 3\r\n");
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(find(table, "7"), 0u);
  EXPECT_EQ(find(table, "8"), 1u);
  EXPECT_EQ(find(table, "9"), std::nullopt);
  EXPECT_EQ(find(table, "7 "), std::nullopt);
  EXPECT_EQ(find(parse_user_file(""), "7"), std::nullopt);
}

TEST(ParseUserFile, KeepsLongFieldsWholeAndTheExtremeBalances) {
  const std::string f49(49, 'a');
  const std::string hash =
      "$y$j9T$d4Hhox.TJ1.oqzklEz/el/$KB.k6zxQddo/bWGjYXSOEoMK6xEPNKvLXk7s7xUUIi8";
  ASSERT_EQ(hash.size(), 73u);
  yonghubiao table = parse_user_file(f49 + " " + hash + " " + f49 + " " + f49 + " -2147483648\r\n" +
                                     f49 + " " + f49 + " " + f49 + " " + f49 + " 2147483647\r\n");
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.records[0].zhanghu, f49);
  EXPECT_EQ(table.records[0].mima, hash);
  EXPECT_EQ(table.records[0].yue, -2147483648);
  EXPECT_EQ(table.records[1].shenfenzheng, f49);
  EXPECT_EQ(table.records[1].yue, 2147483647);
}

TEST(FormatUserFile, RewriteFormIsOneLinePerRecordWithCrLf) {
  yonghubiao table = parse_user_file(
      "\r\n1001 pw1 Zhang 110101199001011234 +100\n\n"
      "1002 pw2 Li 110101199202022345 -5");
  EXPECT_EQ(format_rewrite(table),
            "1001 pw1 Zhang 110101199001011234 100\r\n"
            "1002 pw2 Li 110101199202022345 -5\r\n");
  EXPECT_EQ(format_rewrite(parse_user_file("")), "");
}

TEST(FormatUserFile, AppendFormPutsTheLineEndFirstAndZeroLast) {
  EXPECT_EQ(format_append("1001", "$y$hash", "Zhang", "110101"), "\r\n1001 $y$hash Zhang 110101 0");
}

TEST(FormatUserFile, RewriteThenParseGivesTheSameTable) {
  std::string bytes =
      "\r\na b c d 0\r\n\r\n$y$x 0 -0 1 -7\r\ne f g h 2147483647 i j k l -2147483648\t";
  yonghubiao table = parse_user_file(bytes);
  yonghubiao again = parse_user_file(format_rewrite(table));
  EXPECT_EQ(rows(again), rows(table));
  EXPECT_EQ(format_rewrite(again), format_rewrite(table));
}

TEST(UserTable, KeptTextOutlivesAMoveOfTheTable) {
  yonghubiao table = parse_user_file("1001 pw1 Zhang 110101199001011234 100\r\n");
  table.records[0].mima = table.keep("short");
  yonghubiao moved = std::move(table);
  EXPECT_EQ(format_rewrite(moved), "1001 short Zhang 110101199001011234 100\r\n");
}

}  // namespace
}  // namespace bank
