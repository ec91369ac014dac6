// SPDX-License-Identifier: MIT
// The store's walks (the lookup, find_record, and the change's pass,
// rewrite) against the plain reference model on many made-up files, with the
// program's own window and with windows so small that every edge of a window
// is met, and with each block scanner this processor runs, the portable one
// among them: they must see exactly what a reader that tests one byte at a
// time sees, write exactly what formatting every line writes, and hand on as
// it is every line that stands in the rewrite form already.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/comparisons.h"
#include "support/memory_walks.h"
#include "support/reference_user_file.h"

namespace bank::testing {
namespace {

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
      while (is_blank_byte(c));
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
    if (pick(40) == 0) return std::string(1 + pick(300), pick(2) ? ' ' : '\n');
    return pick(4) ? " " : kBlanks[pick(std::size(kBlanks))];
  }

  // One file; `tidy` makes most of it the rewrite form.
  std::string file() {
    std::string out;
    const bool tidy = pick(2) == 0;
    for (std::size_t n = pick(12); n > 0; --n) {
      std::string fields[5] = {pick(3) ? std::string(1, static_cast<char>('1' + pick(4))) : token(),
                               token(), token(), token(), pick(8) ? balance() : token()};
      if (tidy && pick(6)) {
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

// The program's limits, and small windows that make a file of a few records
// span many windows, and records too long for them.
std::vector<WalkLimits> limits_to_try() {
  return {WalkLimits(), {96, 60}, {130, 90}, {300, 200}, {64 + 19, 64}};
}

std::string show(const std::string& bytes, const WalkLimits& limits) {
  return ::testing::PrintToString(bytes) + " window " + std::to_string(limits.window) +
         " max_record " + std::to_string(limits.max_record);
}

// Each test runs with each scanner.
class Walk : public ::testing::TestWithParam<Scanner> {
 protected:
  void SetUp() override { use_scanner(GetParam()); }
  void TearDown() override { use_scanner(before_); }

 private:
  const Scanner before_ = scanner_in_use();
};

INSTANTIATE_TEST_SUITE_P(Scanners, Walk, ::testing::ValuesIn(available_scanners()),
                         [](const auto& info) { return std::string(scanner_name(info.param)); });

TEST_P(Walk, TheLookupAndTheChangesPassSeeWhatTheReferenceSees) {
  Maker maker(1);
  for (int i = 0; i < kFiles; ++i) {
    const std::string bytes = maker.file();
    for (const WalkLimits& limits : limits_to_try()) {
      const yonghubiao table = read_table(bytes, limits.max_record);
      for (std::string zhanghu : {"1", "2", "3", "4", "1001", "7", "", "12"}) {
        std::optional<yonghu> expected = first_record(table, zhanghu);
        ASSERT_EQ(find_in(bytes, zhanghu, limits), expected) << show(bytes, limits) << zhanghu;
        Walked walked = walk_of(bytes, zhanghu, limits);
        ASSERT_TRUE(walked.status.is_ok()) << show(bytes, limits);
        ASSERT_EQ(walked.record, expected) << show(bytes, limits) << zhanghu;
        ASSERT_EQ(walked.damage.has_value(), table.damaged) << show(bytes, limits);
      }
    }
  }
}

// A record whose balance runs to the last byte of the file, at the end of a
// 64-byte block and around it, and one whose file ends a token short.
TEST_P(Walk, ARecordEndsAtTheEndOfTheFile) {
  for (std::size_t size : {63u, 64u, 65u, 127u, 128u, 129u}) {
    const std::string head = "a b c d ";
    std::string bytes = head + std::string(size - head.size() - 1, '0') + "7";
    Walked walked = walk_of(bytes, "a");
    ASSERT_TRUE(walked.record) << size;
    EXPECT_FALSE(walked.damage.has_value()) << size;
    EXPECT_EQ(field_of(walked.record, &yonghu::yue), 7) << size;
  }
  EXPECT_TRUE(walk_of(std::string(57, ' ') + "a b c 7").damage.has_value());
  EXPECT_EQ(field_of(find_in(std::string(57, ' ') + "a b c d 7", "a"), &yonghu::yue), 7);
}

TEST_P(Walk, AChangeOfOneRecordWritesWhatTheChangedTableWrites) {
  Maker maker(4);
  const std::string new_mima = "$y$new";
  for (int i = 0; i < kFiles; ++i) {
    const std::string bytes = maker.file();
    const std::string zhanghu = std::to_string(1 + maker.pick(4));
    const std::size_t kind = maker.pick(5);
    auto change = [&](std::optional<yonghu>& r) {
      switch (kind) {
        case 0:  // a deposit
          if (r) r->yue = r->yue / 2 + 1;
          break;
        case 1:  // a new password
          if (r) r->mima = new_mima;
          break;
        case 2:  // a deletion
          r.reset();
          break;
        case 3:  // a registration: a record where there was none
          if (!r) r = yonghu{zhanghu, new_mima, "n", "i", 0};
          break;
        case 4:  // the record written as it was: the file in the rewrite form
          break;
      }
    };
    for (const WalkLimits& limits : limits_to_try()) {
      yonghubiao expected = read_table(bytes, limits.max_record);
      std::optional<std::size_t> first = find(expected, zhanghu);
      std::optional<yonghu> r;
      if (first) r = expected.records[*first];
      change(r);
      // What the store writes: nothing where there is nothing to write, no
      // damaged file where there is, the rewrite form of the changed table
      // for a replace or a remove, and the file as it was for an append.
      std::optional<std::string> after;
      if (!first && !r) {
        after = bytes;
      } else if (expected.damaged) {
        after = std::nullopt;
      } else if (!first) {
        after = bytes + format_append(*r);
      } else {
        if (r) {
          expected.records[*first] = *r;
        } else {
          expected.records.erase(expected.records.begin() + static_cast<std::ptrdiff_t>(*first));
        }
        after = format_table(expected);
      }
      CollectingSink sink(bytes);
      ASSERT_EQ(rewrite_in_memory(bytes, zhanghu, change, limits, &sink), after)
          << show(bytes, limits) << " " << zhanghu << " " << kind;
      EXPECT_LE(sink.largest_write(), limits.window);
    }
  }
}

// With the program's limits every line that stands in the rewrite form where
// it is goes on as it is; only the others, and the changed line, are
// formatted. Only the lines before the record that follow one that does not
// stand so are read twice.
TEST_P(Walk, AChangeFormatsOnlyTheLinesThatDoNotStandInPlace) {
  Maker maker(5);
  int unchanged_files = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string bytes = maker.file();
    const yonghubiao table = read_table(bytes);
    if (table.damaged || table.records.empty()) continue;
    std::uint64_t formatted = 0;
    for (std::size_t r = 0; r < table.size(); ++r) {
      std::string line = format_line(table.records[r]);
      if (bytes.compare(table.starts[r], line.size(), line) != 0) formatted += line.size();
    }
    // The changed record, the first of the last record's account, is
    // formatted even where it is written as it was.
    const std::string& zhanghu = table.records.back().zhanghu;
    const std::size_t changed = *find(table, zhanghu);
    const std::string line = format_line(table.records[changed]);
    if (bytes.compare(table.starts[changed], line.size(), line) == 0) formatted += line.size();
    CollectingSink sink(bytes);
    ASSERT_EQ(rewrite_in_memory(
                  bytes, zhanghu, [](std::optional<yonghu>&) {}, {}, &sink),
              format_table(table));
    EXPECT_EQ(sink.written(), formatted) << ::testing::PrintToString(bytes);
    EXPECT_EQ(sink.copied() + sink.written(), format_table(table).size());
    EXPECT_EQ(sink.read_again(), 0u);
    unchanged_files += sink.copied() > 0;
  }
  EXPECT_GT(unchanged_files, kFiles / 10) << "the made-up files hold lines in place too";
  // A file in the rewrite form goes on whole around the changed line.
  const std::string line = "1 a b c 5\r\n";
  CollectingSink sink("");
  EXPECT_EQ(rewrite_in_memory(
                line + "2 a b c 5\r\n" + line, "2",
                [](std::optional<yonghu>& r) {
                  if (r) r->yue = 6;
                },
                {}, &sink),
            line + "2 a b c 6\r\n" + line);
  EXPECT_EQ(sink.written(), line.size());
  EXPECT_EQ(sink.calls(), 3);
  // A file of registrations only: every record but the last stands in the
  // rewrite form after the line end of the next. Changing the last, the pass
  // walks on from the first line end and then writes from there again.
  const std::string appended = "\r\n1 a b c 0\r\n2 a b c 0\r\n3 a b c 0";
  EXPECT_EQ(rewrite_in_memory(
                appended, "3",
                [](std::optional<yonghu>& r) {
                  if (r) r->yue = 4;
                },
                {}, &sink),
            "1 a b c 0\r\n2 a b c 0\r\n3 a b c 4\r\n");
  EXPECT_EQ(sink.written(), std::string("3 a b c 4\r\n").size());
  // A registration hands the file on as it is, the lines after the first
  // that does not stand in the rewrite form read again.
  const std::string tidy = line + "2 a b c 5\r\n";
  EXPECT_EQ(rewrite_in_memory(
                tidy + "\r\n3 a b c 0", "4",
                [](std::optional<yonghu>& r) {
                  r = yonghu{"4", "p", "n", "i", 0};
                },
                {}, &sink),
            tidy + "\r\n3 a b c 0\r\n4 p n i 0");
  EXPECT_EQ(sink.read_again(), std::string("\r\n3 a b c 0").size());
}

// Files like the benchmark's, of many windows: ten-digit account numbers,
// names in GBK, clear-text passwords and one hash, in each form a file takes,
// with the program's window and with one of 4 KiB.
TEST_P(Walk, AGeneratedFileOfManyWindowsReadsAsTheReferenceReadsIt) {
  std::mt19937 random(7);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  std::vector<yonghu> records;
  for (int i = 0; i < 40000; ++i) {
    yonghu r{std::to_string(1000000000 + i), "pw" + std::to_string(pick(1000000)), "", "", 0};
    for (int n = 3 + pick(4); n > 0; --n) {
      r.xingming += static_cast<char>(0xB0 + pick(0x48));
      r.xingming += static_cast<char>(0xA1 + pick(0x5E));
    }
    r.shenfenzheng = std::to_string(110101199000000000LL + pick(1000000));
    r.yue = pick(100000000) - 1000;
    records.push_back(r);
  }
  records.push_back({"9999999999",
                     "$y$j9T$d4Hhox.TJ1.oqzklEz/el/$KB.k6zxQddo/bWGjYXSOEoMK6xEPNKvLXk7s7xUUIi8",
                     "\xB2\xE2\xCA\xD4", "110101199001011234", 1000});
  std::string rewritten, appended, bare_lf;
  for (const yonghu& r : records) {
    rewritten += format_line(r);
    appended += "\r\n" + format_line(r).substr(0, format_line(r).size() - 2);
    bare_lf += format_line(r).substr(0, format_line(r).size() - 2) + "\n";
  }
  for (const WalkLimits& limits : {WalkLimits(), WalkLimits{4096, 1024}}) {
    for (const std::string* bytes : {&rewritten, &appended, &bare_lf}) {
      ASSERT_GT(bytes->size(), 8 * WalkLimits().window);
      const yonghubiao table = read_table(*bytes);
      ASSERT_SAME_RECORDS(table.records, records);
      EXPECT_EQ(find_in(*bytes, "9999999999", limits), records.back());
      EXPECT_EQ(find_in(*bytes, "1000020000", limits), records[20000]);
      Walked walked = walk_of(*bytes, "9999999999", limits);
      EXPECT_FALSE(walked.damage.has_value());
      EXPECT_EQ(walked.record, records.back());
      std::vector<yonghu> changed = records;
      changed[30000].yue += 100;
      yonghubiao expected{changed, {}, {}, false};
      CollectingSink sink(*bytes);
      const std::optional<std::string> after = rewrite_in_memory(
          *bytes, "1000030000",
          [](std::optional<yonghu>& r) {
            if (r) r->yue += 100;
          },
          limits, &sink);
      ASSERT_TRUE(after);
      EXPECT_SAME_BYTES(*after, format_table(expected));
      if (bytes == &rewritten) {
        EXPECT_EQ(sink.written(), format_line(changed[30000]).size());
        EXPECT_EQ(sink.read_again(), 0u);
      }
    }
  }
}

TEST_P(Walk, AWalkReadsAWindowAtATimeAndAFindStopsAtItsRecord) {
  std::string bytes;
  for (int i = 0; i < 100000; ++i) bytes += std::to_string(100000 + i) + " pw name 110101 5\r\n";
  BytesSource source(bytes);
  std::optional<yonghu> found;
  std::optional<Damage> damage;
  ASSERT_TRUE(find_record(source, "100001", &found, &damage).is_ok());
  EXPECT_TRUE(found);
  EXPECT_EQ(source.reads(), 1);
  // The pass reads every byte once, a window at most at a time.
  BytesSource whole(bytes);
  CollectingSink sink(bytes);
  PassResult result;
  ASSERT_TRUE(rewrite(
                  whole, "199999",
                  [](const std::optional<yonghu>& r) {
                    return r ? Rewrite{Rewrite::Kind::replace, *r} : Rewrite{};
                  },
                  sink, &result)
                  .is_ok());
  EXPECT_TRUE(result.wrote);
  EXPECT_LE(whole.largest_read(), WalkLimits().window);
  EXPECT_EQ(whole.bytes_read(), bytes.size());
  EXPECT_SAME_BYTES(sink.out(), bytes);
  // A record found again where it was found.
  RecordPlace place;
  BytesSource again(bytes);
  ASSERT_TRUE(find_record(again, "150000", &found, &damage, {}, &place).is_ok());
  std::optional<yonghu> reread;
  BytesSource at(bytes);
  ASSERT_TRUE(read_record_at(at, place, "150000", &reread).is_ok());
  EXPECT_EQ(reread, found);
  EXPECT_EQ(at.bytes_read(), place.end - place.start);
  ASSERT_TRUE(read_record_at(at, {place.start + 1, place.end}, "150000", &reread).is_ok());
  EXPECT_FALSE(reread) << "a place that is no record's";
  ASSERT_TRUE(read_record_at(at, place, "150001", &reread).is_ok());
  EXPECT_FALSE(reread) << "another account's record";
}

// The change's pass is told what it reads now and then, and not only at the end.
TEST_P(Walk, ThePassTellsHowFarItHasCome) {
  std::string bytes;
  for (int i = 0; i < 20000; ++i) bytes += std::to_string(100000 + i) + " pw name 110101 5\r\n";
  BytesSource source(bytes);
  CollectingSink sink(bytes);
  PassResult result;
  std::vector<std::uint64_t> told;
  ASSERT_TRUE(rewrite(
                  source, "100005",
                  [](const std::optional<yonghu>& r) {
                    return r ? Rewrite{Rewrite::Kind::replace, *r} : Rewrite{};
                  },
                  sink, &result, {}, [&](std::uint64_t read) { told.push_back(read); })
                  .is_ok());
  ASSERT_GT(told.size(), 2u);
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  EXPECT_LT(told.front(), bytes.size());
  EXPECT_EQ(told.back(), bytes.size());
}

TEST_P(Walk, AFailedReadOrWriteStopsThePassWithItsError) {
  const std::string bytes = "1 a b c 5\r\n2 a b c 6 3 a b c 7\r\n" + std::string(100, ' ');
  const WalkLimits small{64 + 19, 64};
  auto deposit = [](const std::optional<yonghu>& r) {
    if (!r) return Rewrite{};
    yonghu changed = *r;
    changed.yue = 9;
    return Rewrite{Rewrite::Kind::replace, changed};
  };
  BytesSource unarmed(bytes);
  CollectingSink collected(bytes);
  PassResult result;
  ASSERT_TRUE(rewrite(unarmed, "3", deposit, collected, &result, small).is_ok());
  ASSERT_GT(unarmed.reads(), 2);
  for (int at = 0; at < unarmed.reads(); ++at) {
    BytesSource source(bytes);
    source.fail_at_read(at);
    CollectingSink sink(bytes);
    EXPECT_FALSE(rewrite(source, "3", deposit, sink, &result, small).is_ok()) << at;
    EXPECT_FALSE(result.wrote) << at;
  }
  // A write refused anywhere stops the pass too, also one refused before the
  // record was reached.
  std::string bare_lf;
  for (int i = 0; i < 10; ++i) bare_lf += std::to_string(i) + " a b c 5\r\n";
  bare_lf += "x a b c 5\n";
  for (int at = 0; at < 3; ++at) {
    BytesSource source(bare_lf);
    CollectingSink sink(bare_lf);
    sink.refuse_at(at);
    EXPECT_FALSE(rewrite(source, "x", deposit, sink, &result, small).is_ok()) << at;
    EXPECT_FALSE(result.wrote) << at;
  }
  // Before the record, a refused write counts only if the change writes.
  BytesSource source(bare_lf);
  CollectingSink sink(bare_lf);
  sink.refuse_at(0);
  EXPECT_TRUE(
      rewrite(
          source, "x", [](const std::optional<yonghu>&) { return Rewrite{}; }, sink, &result, small)
          .is_ok());
}

}  // namespace
}  // namespace bank::testing
