// SPDX-License-Identifier: MIT
#include "support/properties.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "platform/console.h"
#include "platform/file_system.h"
#include "shell/file_dialogue.h"
#include "shell/menus.h"
#include "store/file/file_store.h"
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
const WalkLimits kLimits[] = {WalkLimits(), {96, 60}};

// An account number that no record of `table` has.
std::string new_account(const testing::yonghubiao& table) {
  std::string zhanghu = "9";
  while (testing::find(table, zhanghu)) zhanghu += '9';
  return zhanghu;
}

// `table` is the model's reading of `bytes` with the limits' max_record.
// `read_back` also reads what the rewrites write with the model, which takes
// most of the time.
std::string walk_fault(std::string_view bytes, const WalkLimits& limits,
                       const testing::yonghubiao& table, bool read_back) {
  using testing::read_table;
  // The first accounts of the file and two more: a lookup of a later one walks
  // what these walk too.
  std::set<std::string> accounts = {"", "1001"};
  for (std::size_t i = 0; i < table.records.size() && i < 8; ++i) {
    accounts.insert(table.records[i].zhanghu);
  }
  for (const std::string& zhanghu : accounts) {
    std::optional<yonghu> expected = testing::first_record(table, zhanghu);
    if (testing::find_in(bytes, zhanghu, limits) != expected) return "a lookup differs";
    testing::Walked walked = testing::walk_of(bytes, zhanghu, limits);
    if (!walked.status.is_ok()) return "a change's pass failed";
    if (walked.record != expected) return "the record a change's pass shows differs";
    if (walked.damage.has_value() != table.damaged) {
      return table.damaged ? "damage not seen" : "damage seen in a whole file";
    }
  }
  std::optional<std::string> written = testing::rewrite_form_of(bytes, limits);
  if (table.damaged) return written ? "a damaged file was rewritten" : "";
  if (!written ||
      *written != (table.records.empty() ? std::string(bytes) : testing::format_table(table))) {
    return "the rewrite is not the rewrite form of the table";
  }
  if (read_back && read_table(*written).records != table.records) {
    return "written and read back, it differs";
  }
  if (testing::rewrite_form_of(*written, limits) != written) {
    return "writing the table again gives other bytes";
  }
  // A new account goes after the file as it is.
  const yonghu added{new_account(table), "p", "n", "i", 0};
  if (testing::rewrite_in_memory(
          bytes, added.zhanghu, [&](std::optional<yonghu>& r) { r = added; }, limits) !=
      std::string(bytes) + format_append(added)) {
    return "an append is not the file as it was and the record";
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
      if (!out) return "a record grown to the limit is not written";
      if (testing::find_in(*out, grown.zhanghu, limits) != grown) {
        return "a record grown to the limit is not found again";
      }
      testing::yonghubiao expected = table;
      expected.records[0] = grown;
      if (read_back && read_table(*out, limits.max_record).records != expected.records) {
        return "a record grown to the limit does not read back";
      }
    }
  }
  return "";
}

// What the block scanner skips is whole records of the model, from the first
// on, none of the account, each standing in the rewrite form where that is
// asked; and every scanner skips the same.
std::string skip_fault(std::string_view bytes, std::size_t max_record,
                       const testing::yonghubiao& table) {
  const std::string zhanghu = table.records.size() > 3 ? table.records[3].zhanghu : "1001";
  for (Skip how : {Skip::records, Skip::rewrite_form}) {
    std::optional<Skipped> first;
    for (Scanner scanner : available_scanners()) {
      use_scanner(scanner);
      const Skipped skipped = skip_records(bytes, zhanghu, max_record, how);
      if (!first) first = skipped;
      if (skipped.end != first->end || skipped.ran_out != first->ran_out) {
        return std::string("the ") + scanner_name(scanner) + " scanner skips other records";
      }
    }
    if (first->end == 0) continue;
    // The records skipped, and where the last of them ends.
    std::size_t end = 0;
    bool found = false;
    for (std::size_t i = 0; i < table.size() && !found; ++i) {
      const yonghu& r = table.records[i];
      if (r.zhanghu == zhanghu) return "a record of the account was skipped";
      const std::size_t record_end = table.ends[i] + (how == Skip::rewrite_form ? 2 : 0);
      if (how == Skip::rewrite_form &&
          (table.starts[i] != end || bytes.substr(table.starts[i], record_end - table.starts[i]) !=
                                         testing::format_line(r))) {
        return "a line that does not stand in the rewrite form was skipped";
      }
      end = record_end;
      found = end == first->end;
    }
    if (!found) return "the skip ends where no record ends";
  }
  return "";
}

}  // namespace

// Every scanner skips the same on the whole input; the walks are checked
// with the portable one and with the one this processor uses, and what they
// write read back with the latter.
std::string user_file_fault(std::string_view bytes) {
  const Scanner best = scanner_in_use();
  std::string fault;
  for (const WalkLimits& limits : kLimits) {
    const testing::yonghubiao table = testing::read_table(bytes, limits.max_record);
    fault = skip_fault(bytes, limits.max_record, table);
    for (Scanner scanner : {Scanner::portable, best}) {
      if (!fault.empty()) break;
      use_scanner(scanner);
      fault = walk_fault(bytes, limits, table, /*read_back=*/scanner == best);
      if (!fault.empty()) {
        fault += std::string(" (window ") + std::to_string(limits.window) + ", the " +
                 scanner_name(scanner) + " scanner)";
      }
    }
    use_scanner(best);
    if (!fault.empty()) break;
  }
  return fault;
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
