// Records as plain values, so that tests can compare whole tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/user_file.h"

namespace bank::testing {

struct Row {
  std::string zhanghu, mima, xingming, shenfenzheng;
  std::int32_t yue;
  bool operator==(const Row&) const = default;
};

inline Row row(const yonghu& r) {
  return {std::string(r.zhanghu), std::string(r.mima), std::string(r.xingming),
          std::string(r.shenfenzheng), r.yue};
}

inline std::vector<Row> rows(const yonghubiao& table) {
  std::vector<Row> out;
  for (const yonghu& r : table.records) out.push_back(row(r));
  return out;
}

}  // namespace bank::testing
