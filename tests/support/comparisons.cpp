// SPDX-License-Identifier: MIT
#include "support/comparisons.h"

#include <algorithm>
#include <string>

#include "support/printers.h"

namespace bank::testing {
namespace {

// Where both sides are shorter than this, they are shown whole.
constexpr std::size_t kWhole = 256;
// Bytes shown on either side of the first difference.
constexpr std::size_t kAround = 40;

// Shows the bytes from at - 40 up to at + 40, cut to what exists, with dots where more follows:
// for `at` 100 in 300 bytes, 60 to 140 with dots on both sides.
std::string excerpt(std::string_view bytes, std::size_t at) {
  const std::size_t from = at < kAround ? 0 : at - kAround;
  const std::size_t to = std::min(bytes.size(), at + kAround);
  // `at` is never past the end of either side, so this is met only when a side is empty and both
  // bounds are 0.
  if (from >= to) return "(ends before it)";
  return (from > 0 ? "..." : "") +
         ::testing::PrintToString(std::string(bytes.substr(from, to - from))) +
         (to < bytes.size() ? "..." : "");
}

}  // namespace

::testing::AssertionResult SameBytes(const char* actual_expression, const char* expected_expression,
                                     std::string_view actual, std::string_view expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // Stops at the end of the shorter side, so where one is a prefix of the other, `at` is the
  // shorter length: "abc" against "abcd" gives 3.
  const auto differ = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const auto at = static_cast<std::size_t>(differ.first - actual.begin());
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << actual_expression << " (" << actual.size() << " bytes) is not " << expected_expression
          << " (" << expected.size() << " bytes): they differ first at byte " << at;
  // Both must be short; one long side is enough to switch to excerpts.
  if (actual.size() < kWhole && expected.size() < kWhole) {
    return failure << "\n  actual:   " << ::testing::PrintToString(std::string(actual))
                   << "\n  expected: " << ::testing::PrintToString(std::string(expected));
  }
  // The same start as in excerpt(), so the range named matches what is shown. Its end is not cut
  // to either length.
  const std::size_t from = at < kAround ? 0 : at - kAround;
  return failure << "; bytes " << from << " to " << at + kAround << " of each:"
                 << "\n  actual:   " << excerpt(actual, at)
                 << "\n  expected: " << excerpt(expected, at);
}

::testing::AssertionResult SameRecords(const char* actual_expression,
                                       const char* expected_expression,
                                       const std::vector<yonghu>& actual,
                                       const std::vector<yonghu>& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  const auto differ = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const auto at = static_cast<std::size_t>(differ.first - actual.begin());
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << actual_expression << " (" << actual.size() << " records) is not "
          << expected_expression << " (" << expected.size()
          << " records): they differ first at record " << at;
  // Up to two records on either side of the difference: 5 to 9 for `at` 7. The test for less than
  // 2 keeps the unsigned subtraction from wrapping.
  for (std::size_t i = at < 2 ? 0 : at - 2; i < at + 3; ++i) {
    // Goes on while either side has records, so a missing one shows as "(none)": with 3 actual and
    // 4 expected, row 3 has no actual record.
    if (i >= actual.size() && i >= expected.size()) break;
    failure << "\n  [" << i
            << "] actual: " << (i < actual.size() ? ::testing::PrintToString(actual[i]) : "(none)")
            << "\n  [" << i << "] expected: "
            << (i < expected.size() ? ::testing::PrintToString(expected[i]) : "(none)");
  }
  return failure;
}

}  // namespace bank::testing
