// SPDX-License-Identifier: MIT
#include "support/reference_user_file.h"

namespace bank::testing {
namespace {

// Accepts one optional sign and then at least one digit, up to the end of the token: "+5" gives 5,
// while "-", "5x" and "--5" give none.
std::optional<std::int32_t> balance_of(const std::string& token) {
  std::size_t i = 0;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  if (i == token.size()) return std::nullopt;
  long long value = 0;
  for (; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9') return std::nullopt;
    value = value * 10 + (token[i] - '0');
    // Checked after each digit, this keeps the next multiplication far from overflow however long
    // the token is. The bound lies above 2147483648, so the exact range is settled after the sign:
    // "-2147483648" passes, "2147483648" does not.
    if (value > 3000000000LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

struct Token {
  std::string text;
  std::size_t start;  // where its first byte is
};

}  // namespace

bool is_blank_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

yonghubiao read_table(std::string_view bytes, std::size_t max_record) {
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (is_blank_byte(bytes[i])) continue;
    // A token starts at the first byte or after a blank. In every other case the byte before
    // belongs to the last token, so back() exists.
    if (i == 0 || is_blank_byte(bytes[i - 1])) tokens.push_back({"", i});
    tokens.back().text.push_back(bytes[i]);
  }
  yonghubiao table;
  // Records are counted in fives of tokens; line breaks mean no more than other blanks. Seven
  // tokens give one record and then damage, as the second group lacks three.
  for (std::size_t i = 0; i < tokens.size(); i += 5) {
    std::optional<std::int32_t> yue;
    if (i + 4 < tokens.size()) {
      const Token& last = tokens[i + 4];
      // Counts from the first field's first byte through the balance's last, with all blanks
      // between them; exactly max_record bytes still pass.
      std::size_t span = last.start + last.text.size() - tokens[i].start;
      if (span <= max_record) yue = balance_of(last.text);
    }
    if (!yue) {
      table.damaged = true;
      break;
    }
    table.records.push_back(
        {tokens[i].text, tokens[i + 1].text, tokens[i + 2].text, tokens[i + 3].text, *yue});
    table.starts.push_back(tokens[i].start);
    table.ends.push_back(tokens[i + 4].start + tokens[i + 4].text.size());
  }
  return table;
}

std::optional<std::size_t> find(const yonghubiao& table, std::string_view zhanghu) {
  for (std::size_t i = 0; i < table.records.size(); ++i) {
    if (table.records[i].zhanghu == zhanghu) return i;
  }
  return std::nullopt;
}

std::optional<yonghu> first_record(const yonghubiao& table, std::string_view zhanghu) {
  std::optional<std::size_t> i = find(table, zhanghu);
  if (!i) return std::nullopt;
  return table.records[*i];
}

std::string format_line(const yonghu& r) {
  return r.zhanghu + " " + r.mima + " " + r.xingming + " " + r.shenfenzheng + " " +
         std::to_string(r.yue) + "\r\n";
}

std::string format_table(const yonghubiao& table) {
  std::string out;
  for (const yonghu& r : table.records) out += format_line(r);
  return out;
}

}  // namespace bank::testing
