/*
 * Checks that the fuzz targets run on arbitrary bytes, each giving an empty string when all holds
 * and else a description of the fault. One parses the bytes as a user file, compares the table
 * with what a second, simpler reader finds, and then writes and reads the table again. The other
 * prepares a user file, runs the whole dialogue on it with scripted input, and examines what is
 * left in the directory. The first input byte picks the starting file and the kind of terminal, so
 * the fuzzer can reach each combination.
 */
#include "properties.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "access/credential.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "shell/menus.h"
#include "store/user_file.h"
#include "store/user_store.h"
#include "support/scripted_terminal.h"

namespace bank::fuzz {
namespace {

// The second reader: as plain as can be, to judge the first.
std::vector<std::string_view> tokens_of(std::string_view bytes) {
  // The tokens are views into `bytes`, which must outlive them.
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < bytes.size()) {
    while (i < bytes.size() && is_blank(bytes[i])) ++i;
    std::size_t start = i;
    while (i < bytes.size() && !is_blank(bytes[i])) ++i;
    // Blanks at the end of the file leave i equal to start, and give no token.
    if (i > start) tokens.push_back(bytes.substr(start, i - start));
  }
  return tokens;
}

// Takes an optional sign and then digits only, within the range of a 32-bit int. *out is set only
// on success.
bool balance_of(std::string_view token, long long* out) {
  bool negative = false;
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    negative = token[0] == '-';
    token.remove_prefix(1);
  }
  if (token.empty()) return false;
  long long value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Checked at each digit, so the next multiplication cannot overflow however long the token is.
    // 2147483648 itself must pass here, since a minus may stand before it.
    if (value > 2147483648LL) return false;
  }
  value = negative ? -value : value;
  // The sign decides the edge case: -2147483648 is accepted, 2147483648 is not.
  if (value > 2147483647LL) return false;
  *out = value;
  return true;
}

// Names the first difference, or gives "" for equal tables. The damaged flag is not compared; the
// caller checks it.
std::string same_tables(const yonghubiao& a, const yonghubiao& b) {
  if (a.size() != b.size()) return "a different number of records";
  for (std::size_t i = 0; i < a.size(); ++i) {
    const yonghu& x = a.records[i];
    const yonghu& y = b.records[i];
    if (x.zhanghu != y.zhanghu || x.mima != y.mima || x.xingming != y.xingming ||
        x.shenfenzheng != y.shenfenzheng || x.yue != y.yue) {
      return "record " + std::to_string(i) + " differs";
    }
  }
  return "";
}

// A file that cannot be opened reads as empty.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string user_file_fault(std::string_view bytes) {
  yonghubiao table = parse_user_file(std::string(bytes));
  std::vector<std::string_view> tokens = tokens_of(bytes);
  std::size_t whole = 0;
  bool damaged = false;
  // Five tokens make a record. With 7 tokens the first round passes, the second finds 10 > 7, and
  // the file counts as damaged with one whole record.
  for (std::size_t i = 0; i < tokens.size(); i += 5) {
    long long yue;
    if (i + 5 > tokens.size() || !balance_of(tokens[i + 4], &yue)) {
      damaged = true;
      break;
    }
    // The parser may have given fewer records; an empty one stands in, so that nothing is read
    // past the table's end.
    const yonghu& record = whole < table.size() ? table.records[whole] : yonghu{};
    if (whole >= table.size() || record.zhanghu != tokens[i] || record.mima != tokens[i + 1] ||
        record.xingming != tokens[i + 2] || record.shenfenzheng != tokens[i + 3] ||
        record.yue != yue) {
      return "record " + std::to_string(whole) + " is not the file's";
    }
    ++whole;
  }
  if (table.size() != whole) return "more records than whole ones in the file";
  if (table.damaged != damaged) return damaged ? "damage not seen" : "damage seen in a whole file";
  // Only a whole table has to survive being written and read back.
  if (damaged) return "";
  std::string written = format_rewrite(table);
  yonghubiao again = parse_user_file(written);
  if (again.damaged) return "the rewrite form of a whole table reads as damaged";
  std::string differs = same_tables(table, again);
  if (!differs.empty()) return "written and read back: " + differs;
  // The rewrite form must be stable: formatting what was read from it gives the same bytes.
  if (format_rewrite(again) != written) return "writing the table again gives other bytes";
  return "";
}

std::string dialogue_fault(std::string_view input, const std::string& dir) {
  namespace fs = std::filesystem;
  const std::string path = dir + "/" + std::string(kUserFileName);
  const std::string temp = path + ".tmp";
  // Accounts of both kinds of password, a duplicate, the extreme balances.
  static const std::string hash = hash_password("pw").value_or("$y$none");
  static const std::string accounts = "1001 " + hash + " Zhang 110101 100\r\n1002 pw Li 220202 -5" +
                                      "\r\n1001 other Dup 330303 7\r\n1003 " + hash +
                                      " Max 440404 2147483647\r\n\r\n1004 " + hash + " Min 55 " +
                                      "-2147483648";
  // The low two bits choose the starting file and the top bit an interactive terminal: 0x81 is
  // interactive on whole accounts, 0x03 is not, on a damaged file. Empty input counts as 0, with
  // no user file.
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
      // The last record has three of its five tokens.
      before = accounts + "\r\n1005 " + hash + " Cut";
      break;  // damaged
  }
  std::error_code ignored;
  fs::remove(path, ignored);
  fs::remove(temp, ignored);
  // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
  // before the dialogue opens it.
  if (exists) std::ofstream(path, std::ios::binary) << before;
  const bool damaged_before = exists && parse_user_file(before).damaged;

  int status;
  {
    testing::ScriptedTerminal terminal{std::string(input), interactive};
    Console console(terminal);
    status = run_bank(console, real_file_system(), path);
  }
  // Later checks overwrite earlier ones, so the last that fails gives the message.
  std::string fault;
  if (status != 0) fault = "the status is " + std::to_string(status);
  if (fs::exists(temp)) fault = "a temporary file is left";
  if (fs::exists(path)) {
    std::string after = read_bytes(path);
    // A damaged file must stay the same byte for byte; any other must still parse whole, even one
    // the dialogue has just created.
    if (damaged_before && after != before) fault = "a damaged file was changed";
    if (!damaged_before && parse_user_file(after).damaged) fault = "the dialogue damaged the file";
  } else if (exists) {
    fault = "the user file is gone";
  }
  // `dir` must be used for nothing else, as any entry but the user file is a fault.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path() != fs::path(path)) fault = "a stray file is left: " + entry.path().string();
  }
  fs::remove(path, ignored);
  fs::remove(temp, ignored);
  return fault;
}

}  // namespace bank::fuzz
