// SPDX-License-Identifier: MIT
// The user file's format as the store's walks read and write it: every form
// the writers leave, damage, and the exact bytes of both written forms.
#include "store/file/user_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/comparisons.h"
#include "support/memory_walks.h"
#include "support/reference_user_file.h"

namespace bank::testing {
namespace {

// Feeds short byte strings to the walks through in-memory helpers and compares the records found,
// the damage reported and the bytes written with values spelled out by hand. The lookup, the full
// walk and the rewrite get the same input, so a form that one accepts and another refuses shows
// up. Several tests also put read_table, the reference reader, to the same input. The tests share
// only the two constants here, which hold the same two records as values and as bytes, and can run
// in any order.
const std::vector<yonghu> kTwo = {{"1001", "pw1", "Zhang", "110101199001011234", 100},
                                  {"1002", "pw2", "Li", "110101199202022345", -5}};
// Must stay in step with kTwo, field for field: the truncation test cuts this text and checks what
// is left against kTwo by index.
const std::string kTwoRewritten =
    "1001 pw1 Zhang 110101199001011234 100\r\n"
    "1002 pw2 Li 110101199202022345 -5\r\n";

TEST(UserFile, ReadsEveryFormThatTheWritersLeave) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"registrations only",
       "\r\n1001 pw1 Zhang 110101199001011234 100\r\n"
       "1002 pw2 Li 110101199202022345 -5"},
      {"rewrite form", kTwoRewritten},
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
    // A damaged file gives no rewrite form at all, so equality here also shows that the form was
    // read to its end without damage.
    EXPECT_EQ(rewrite_form_of(c.bytes), kTwoRewritten) << c.what;
    EXPECT_EQ(find_in(c.bytes, "1002"), kTwo[1]) << c.what;
    EXPECT_EQ(walk_of(c.bytes, "1001").record, kTwo[0]) << c.what;
    EXPECT_EQ(walk_of(c.bytes, "1002").record, kTwo[1]) << c.what;
    // The reference is held to the same cases, since other tests take its answer as the expected
    // one.
    EXPECT_EQ(read_table(c.bytes).records, kTwo) << c.what;
  }
}

TEST(UserFile, EmptyAndBlankFilesHoldNoRecords) {
  for (std::string bytes : {"", "   ", "\r\n\r\n", " \t\n\v\f\r"}) {
    Walked walked = walk_of(bytes, "1001");
    EXPECT_FALSE(walked.damage.has_value());
    EXPECT_FALSE(walked.record);
    // An empty account number must not match the empty token that a blank file could seem to hold.
    EXPECT_FALSE(find_in(bytes, ""));
    // A change finds nothing to replace, and an append goes after the blanks.
    EXPECT_EQ(rewrite_in_memory(bytes, "1001",
                                [](std::optional<yonghu>& r) {
                                  // The change is called with an empty optional when the account
                                  // is absent, so it must test before it dereferences. Leaving the
                                  // optional empty asks for no write.
                                  if (r) r->yue = 1;
                                }),
              bytes);
    // Filling the empty optional asks for an append. The blanks already there stay as they are,
    // and the new record brings its own line end in front.
    EXPECT_EQ(rewrite_in_memory(bytes, "1001", [](std::optional<yonghu>& r) { r = kTwo[0]; }),
              bytes + format_append(kTwo[0]));
  }
}

TEST(UserFile, EveryTruncationKeepsTheWholeRecordsBeforeIt) {
  // Both ends count: n = 0 is the empty file and n = size() the whole one.
  for (std::size_t n = 0; n <= kTwoRewritten.size(); ++n) {
    const std::string prefix = kTwoRewritten.substr(0, n);
    std::vector<std::string> tokens;
    std::size_t pos = 0;
    while ((pos = prefix.find_first_not_of(" \r\n", pos)) != std::string::npos) {
      // For a token that runs to the end of the prefix, end is npos: substr then stops at the end
      // of the string, and the next search from npos ends the loop.
      std::size_t end = prefix.find_first_of(" \r\n", pos);
      tokens.push_back(prefix.substr(pos, end - pos));
      pos = end;
    }
    // A cut inside a balance leaves a shorter number, which is still a whole
    // record; a cut that leaves one to four tokens, or a minus sign alone, is
    // damage.
    bool damaged = tokens.size() % 5 != 0 || (!tokens.empty() && tokens.back() == "-");
    // Five tokens make a record, so 7 tokens hold 1 whole record and the division drops the rest.
    // A cut right after the minus sign leaves 10 tokens, but the last is no number: 10 / 5 - 1 =
    // 1. The subtraction cannot go below zero, as it needs at least five tokens.
    std::size_t whole = tokens.size() / 5 - (damaged && tokens.size() % 5 == 0 ? 1 : 0);
    ASSERT_EQ(walk_of(prefix).damage.has_value(), damaged) << n;
    ASSERT_EQ(read_table(prefix).damaged, damaged) << n;
    for (std::size_t i = 0; i < 2; ++i) {
      std::optional<yonghu> found = find_in(prefix, kTwo[i].zhanghu);
      ASSERT_EQ(found.has_value(), i < whole) << n;
      if (!found) continue;
      yonghu expected = kTwo[i];
      // The balance comes from the cut text, at token 4 or 9: a cut after "10" of "100" must read
      // as 10. The check above has made sure that this token exists and is a number.
      expected.yue = std::stoi(tokens[i * 5 + 4]);
      EXPECT_EQ(*found, expected) << n;
    }
  }
}

TEST(UserFile, DamageKeepsTheRecordsBeforeItAndIsReported) {
  struct Case {
    const char* what;
    std::string bytes;
    // Whether account 1001 is still found: true where its record is complete before the damage,
    // false where its own balance is the damage.
    bool first_kept;
  } cases[] = {
      {"one token after", "1001 pw1 Zhang 110101199001011234 100\r\n1002", true},
      {"four tokens after", "1001 pw1 Zhang 110101199001011234 100\r\n1002 pw2 Li 1101", true},
      {"letters for a balance", "1001 pw1 Zhang 110101199001011234 abc\r\n", false},
      {"digits then letters", "1001 pw1 Zhang 110101199001011234 100x 1002 a b c 0", false},
      {"above the 32-bit range", "1001 pw1 Zhang 110101199001011234 2147483648", false},
      {"below the 32-bit range", "1001 pw1 Zhang 110101199001011234 -2147483649", false},
      {"a sign alone", "1001 pw1 Zhang 110101199001011234 -", false},
      {"two signs", "1001 pw1 Zhang 110101199001011234 +-1", false},
      {"damage in the middle",
       "1001 pw1 Zhang 110101199001011234 100\r\nbad record with no number\r\n"
       "1002 pw2 Li 110101199202022345 -5\r\n",
       true},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(walk_of(c.bytes, "1002").damage.has_value()) << c.what;
    // Where a full record for 1002 follows the damage, it must stay unseen, because the walk does
    // not pick up again after a bad record.
    EXPECT_FALSE(walk_of(c.bytes, "1002").record) << c.what;
    EXPECT_EQ(find_in(c.bytes, "1001").has_value(), c.first_kept) << c.what;
    EXPECT_EQ(rewrite_form_of(c.bytes), std::nullopt) << c.what;
    // No case holds 1003, so this is an append, and even that is refused on a damaged file.
    EXPECT_EQ(rewrite_in_memory(c.bytes, "1003", [](std::optional<yonghu>& r) { r = kTwo[0]; }),
              std::nullopt)
        << c.what;
  }
}

TEST(UserFile, ARecordLongerThanTheWalksHoldIsDamageButBlanksBetweenRecordsAreNot) {
  const std::string record = "1001 pw1 Zhang 110101199001011234 100\r\n";
  const std::size_t limit = WalkLimits().max_record;
  const std::string head = "1001 pw1 Zhang 110101199001011234 ";
  // A balance that ends exactly at the limit still counts; a byte more does not.
  std::string at_limit = head + std::string(limit - head.size() - 1, '0') + "7";
  // The zeros pad the record to the limit without changing its value: 34 bytes of head, limit - 35
  // zeros and the 7 make exactly limit bytes, and the balance is still 7.
  EXPECT_EQ(field_of(find_in(at_limit, "1001"), &yonghu::yue), 7);
  EXPECT_FALSE(walk_of(at_limit).damage.has_value());
  std::string past = head + std::string(limit - head.size(), '0') + "7";
  EXPECT_FALSE(find_in(past, "1001"));
  EXPECT_TRUE(walk_of(past).damage.has_value());
  EXPECT_TRUE(read_table(past).damaged);
  // Blanks inside one record count; blanks between records do not.
  EXPECT_TRUE(walk_of("1001 pw1 Zhang" + std::string(limit, ' ') + "11 100").damage.has_value());
  // The gap is three windows long, so the second record is reached only if blanks between records
  // are dropped and not held as part of a record.
  std::string spread = record + std::string(3 * WalkLimits().window, '\n') + "1002 a b c 5";
  EXPECT_EQ(field_of(find_in(spread, "1002"), &yonghu::yue), 5);
  EXPECT_EQ(rewrite_form_of(spread), record + "1002 a b c 5\r\n");
  // A token as long as a whole window.
  EXPECT_TRUE(walk_of(record + std::string(WalkLimits().window + 5, 'x')).damage.has_value());
}

TEST(UserFile, KeepsDuplicatesInFileOrderAndFindGivesTheFirst) {
  const std::string bytes = "7 first a b 1\r\n8 x y z 2\r\n7 second c d 3\r\n";
  EXPECT_EQ(find_in(bytes, "7")->mima, "first");
  EXPECT_EQ(find_in(bytes, "8")->mima, "x");
  EXPECT_FALSE(find_in(bytes, "9"));
  // The account must equal the whole token; a trailing blank is not trimmed from the key.
  EXPECT_FALSE(find_in(bytes, "7 "));
  EXPECT_FALSE(find_in("", "7"));
  EXPECT_EQ(rewrite_in_memory(bytes, "7",
                              [](std::optional<yonghu>& r) {
                                // Only the first record of account 7 changes; the later duplicate
                                // is written back with its balance of 3.
                                if (r) r->yue = 10;
                              }),
            "7 first a b 10\r\n8 x y z 2\r\n7 second c d 3\r\n");
}

TEST(UserFile, KeepsLongFieldsWholeAndTheExtremeBalances) {
  const std::string f49(49, 'a');
  const std::string hash =
      "$y$j9T$d4Hhox.TJ1.oqzklEz/el/$KB.k6zxQddo/bWGjYXSOEoMK6xEPNKvLXk7s7xUUIi8";
  ASSERT_EQ(hash.size(), 73u);
  const std::string bytes = f49 + " " + hash + " " + f49 + " " + f49 + " -2147483648\r\n" + "b " +
                            f49 + " " + f49 + " " + f49 + " 2147483647\r\n";
  // The parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(find_in(bytes, f49), (yonghu{f49, hash, f49, f49, -2147483648}));
  EXPECT_EQ(find_in(bytes, "b"), (yonghu{"b", f49, f49, f49, 2147483647}));
  // The input already stands in the rewrite form, so it must come back byte for byte, both extreme
  // balances included.
  EXPECT_EQ(rewrite_form_of(bytes), bytes);
}

TEST(UserFile, RewriteFormIsOneLinePerRecordWithCrLf) {
  EXPECT_EQ(rewrite_form_of("\r\n1001 pw1 Zhang 110101199001011234 +100\n\n"
                            "1002 pw2 Li 110101199202022345 -5"),
            kTwoRewritten);
  // A balance is written from its value and not from its text, so -0 becomes 0 and 007 becomes 7.
  EXPECT_EQ(rewrite_form_of("a b c d -0 e f g h 007"), "a b c d 0\r\ne f g h 7\r\n");
}

// With the line end in front and none behind, the next append supplies the separator itself.
TEST(UserFile, AppendFormPutsTheLineEndFirstAndZeroLast) {
  EXPECT_EQ(format_append({"1001", "$y$hash", "Zhang", "110101", 0}),
            "\r\n1001 $y$hash Zhang 110101 0");
}

// In the second record 0, -0 and 1 are text fields, which must survive as written although a
// balance of -0 would not.
TEST(UserFile, RewriteThenReadGivesTheSameRecordsAndTheSameBytesAgain) {
  const std::string bytes =
      "\r\na b c d 0\r\n\r\n$y$x 0 -0 1 -7\r\ne f g h 2147483647 i j k l -2147483648\t";
  std::optional<std::string> once = rewrite_form_of(bytes);
  ASSERT_TRUE(once);
  EXPECT_EQ(read_table(*once).records, read_table(bytes).records);
  // The rewrite form is a fixed point: rewriting it once more changes nothing.
  EXPECT_EQ(rewrite_form_of(*once), once);
}

}  // namespace
}  // namespace bank::testing
