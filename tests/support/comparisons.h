// SPDX-License-Identifier: MIT
// Comparisons whose failures can be read. Of large files and tables: both
// lengths and the first place where they differ, with a little of each side
// around it, where GoogleTest's own EXPECT_EQ would print every byte of both
// (megabytes of them, and a diff of them that can take gigabytes). Of a
// field of a record that may be missing: none, rather than a crash.
//
//   EXPECT_SAME_BYTES(read_file(dir.user_file()), bytes);
//   ASSERT_SAME_RECORDS(table.records, records);
//   EXPECT_EQ(field_of(store.find("1001"), &yonghu::yue), 100);
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "store/account_store.h"
#include "store/yonghu.h"
#include "support/printers.h"

namespace bank::testing {

::testing::AssertionResult SameBytes(const char* actual_expression, const char* expected_expression,
                                     std::string_view actual, std::string_view expected);
::testing::AssertionResult SameRecords(const char* actual_expression,
                                       const char* expected_expression,
                                       const std::vector<yonghu>& actual,
                                       const std::vector<yonghu>& expected);

// A field of a record, or none where there is no record.
template <typename T>
std::optional<T> field_of(const std::optional<yonghu>& record, T yonghu::*field) {
  if (!record) return std::nullopt;
  return (*record).*field;
}
template <typename T>
std::optional<T> field_of(const Lookup& lookup, T yonghu::*field) {
  return field_of(lookup.record, field);
}

}  // namespace bank::testing

#define EXPECT_SAME_BYTES(actual, expected) \
  EXPECT_PRED_FORMAT2(::bank::testing::SameBytes, actual, expected)
#define ASSERT_SAME_BYTES(actual, expected) \
  ASSERT_PRED_FORMAT2(::bank::testing::SameBytes, actual, expected)
#define EXPECT_SAME_RECORDS(actual, expected) \
  EXPECT_PRED_FORMAT2(::bank::testing::SameRecords, actual, expected)
#define ASSERT_SAME_RECORDS(actual, expected) \
  ASSERT_PRED_FORMAT2(::bank::testing::SameRecords, actual, expected)
