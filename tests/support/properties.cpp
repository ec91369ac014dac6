#include "support/properties.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "platform/console.h"
#include "platform/file_system.h"
#include "shell/menus.h"
#include "store/file_store.h"
#include "support/hashes.h"
#include "support/memory_walks.h"
#include "support/reference_user_file.h"
#include "support/scripted_terminal.h"

namespace bank::fuzz {
namespace {

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The walks with the program's limits and with a window small enough that a
// short input meets every edge of a window.
const WalkLimits kLimits[] = {WalkLimits(), {96, 60, 2}};

std::string walk_fault(std::string_view bytes, const WalkLimits& limits) {
  using testing::read_table;
  const testing::yonghubiao table = read_table(bytes, limits.max_record);
  // The first accounts of the file and two more: a lookup of a later one walks
  // what these walk too.
  std::set<std::string> accounts = {"", "1001"};
  for (std::size_t i = 0; i < table.records.size() && i < 8; ++i) {
    accounts.insert(table.records[i].zhanghu);
  }
  for (const std::string& zhanghu : accounts) {
    std::optional<yonghu> expected = testing::first_record(table, zhanghu);
    if (testing::find_in(bytes, zhanghu, limits) != expected) return "a lookup differs";
    Survey walked = testing::survey_of(bytes, zhanghu, limits);
    if (walked.record != expected) return "the surveyed record differs";
    if (walked.damage.has_value() != table.damaged) {
      return table.damaged ? "damage not seen" : "damage seen in a whole file";
    }
  }
  std::optional<std::string> written = testing::rewrite_in_memory(bytes, "", nullptr, limits);
  if (table.damaged) return written ? "a damaged file was rewritten" : "";
  if (!written || *written != testing::format_table(table)) {
    return "the rewrite is not the rewrite form of the table";
  }
  if (read_table(*written).records != table.records) return "written and read back, it differs";
  if (testing::rewrite_in_memory(*written, "", nullptr, limits) != written) {
    return "writing the table again gives other bytes";
  }
  // The first record grown to the limit reads back as written; one byte past
  // it, it is not written at all.
  if (!table.records.empty() && record_size(table.records[0]) <= limits.max_record) {
    for (std::size_t size : {limits.max_record, limits.max_record + 1}) {
      yonghu grown = table.records[0];
      grown.xingming.append(size - record_size(grown), 'n');
      std::optional<std::string> out = testing::rewrite_in_memory(
          bytes, grown.zhanghu, [&](std::optional<yonghu>& r) { r = grown; }, limits);
      if (size > limits.max_record) {
        if (out) return "a record past the limit was written";
        continue;
      }
      testing::yonghubiao expected = table;
      expected.records[0] = grown;
      if (!out || read_table(*out, limits.max_record).records != expected.records) {
        return "a record grown to the limit does not read back";
      }
    }
  }
  return "";
}

}  // namespace

std::string user_file_fault(std::string_view bytes) {
  for (const WalkLimits& limits : kLimits) {
    std::string fault = walk_fault(bytes, limits);
    if (!fault.empty()) return fault + " (window " + std::to_string(limits.window) + ")";
  }
  return "";
}

std::string dialogue_fault(std::string_view input, const std::string& dir) {
  namespace fs = std::filesystem;
  using testing::read_table;
  const std::string path = dir + "/" + std::string(kUserFileName);
  const std::string temp = path + ".tmp";
  // Accounts of both kinds of password, a duplicate, the extreme balances.
  static const std::string hash = testing::hashed("pw");
  static const std::string accounts = "1001 " + hash + " Zhang 110101 100\r\n1002 pw Li 220202 -5" +
                                      "\r\n1001 other Dup 330303 7\r\n1003 " + hash +
                                      " Max 440404 2147483647\r\n\r\n1004 " + hash + " Min 55 " +
                                      "-2147483648";
  unsigned char first = input.empty() ? 0 : static_cast<unsigned char>(input[0]);
  if (!input.empty()) input.remove_prefix(1);
  bool interactive = first & 0x80;
  std::string before;
  bool exists = true;
  switch (first & 3) {
    case 0:
      exists = false;
      break;
    case 1:
      before = accounts;
      break;
    case 2:
      before = "";
      break;
    case 3:
      before = accounts + "\r\n1005 " + hash + " Cut";
      break;  // damaged
  }
  std::error_code ignored;
  fs::remove(path, ignored);
  fs::remove(temp, ignored);
  if (exists) std::ofstream(path, std::ios::binary) << before;
  const bool damaged_before = exists && read_table(before).damaged;

  int status;
  {
    testing::ScriptedTerminal terminal{std::string(input), interactive};
    Console console(terminal);
    status = run_bank(console, real_file_system(), path);
  }
  std::string fault;
  if (status != 0) fault = "the status is " + std::to_string(status);
  if (fs::exists(temp)) fault = "a temporary file is left";
  if (fs::exists(path)) {
    std::string after = read_bytes(path);
    if (damaged_before && after != before) fault = "a damaged file was changed";
    if (!damaged_before && read_table(after).damaged) fault = "the dialogue damaged the file";
  } else if (exists) {
    fault = "the user file is gone";
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path() != fs::path(path)) fault = "a stray file is left: " + entry.path().string();
  }
  fs::remove(path, ignored);
  fs::remove(temp, ignored);
  return fault;
}

}  // namespace bank::fuzz
