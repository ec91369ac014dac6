#include "store/user_file.h"

#include <charconv>
#include <cstring>

namespace bank {

struct yonghubiao::Storage {
  std::string bytes;
  // A deque never moves what it holds, so views into it stay valid.
  std::deque<std::string> kept;
};

yonghubiao::yonghubiao() : storage_(std::make_unique<Storage>()) {}
yonghubiao::yonghubiao(yonghubiao&&) noexcept = default;
yonghubiao& yonghubiao::operator=(yonghubiao&&) noexcept = default;
yonghubiao::~yonghubiao() = default;

std::string_view yonghubiao::keep(std::string_view text) {
  return storage_->kept.emplace_back(text);
}

std::string_view yonghubiao::source() const { return storage_->bytes; }

namespace {

// A table of the whitespace bytes, for a tokenizer that touches each byte once.
struct BlankTable {
  bool blank[256] = {};
  constexpr BlankTable() {
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) blank[c] = true;
  }
};
constexpr BlankTable kBlanks;

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The next token, or an empty view at the end.
  std::string_view next() {
    while (p_ != end_ && kBlanks.blank[static_cast<unsigned char>(*p_)]) ++p_;
    const char* start = p_;
    while (p_ != end_ && !kBlanks.blank[static_cast<unsigned char>(*p_)]) ++p_;
    return std::string_view(start, static_cast<std::size_t>(p_ - start));
  }

 private:
  const char* p_;
  const char* end_;
};

// An optional sign, then decimal digits, in the signed 32-bit range.
bool parse_balance(std::string_view token, std::int32_t* out) {
  // from_chars takes a minus sign but not a plus sign.
  if (!token.empty() && token.front() == '+') {
    token.remove_prefix(1);
    if (token.empty() || token.front() == '-') return false;
  }
  const char* end = token.data() + token.size();
  auto [ptr, ec] = std::from_chars(token.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

yonghubiao parse_user_file(std::string bytes) {
  yonghubiao table;
  table.storage_->bytes = std::move(bytes);
  Tokenizer tokens(table.storage_->bytes);
  for (;;) {
    yonghu record;
    record.zhanghu = tokens.next();
    if (record.zhanghu.empty()) break;
    record.mima = tokens.next();
    record.xingming = tokens.next();
    record.shenfenzheng = tokens.next();
    if (!parse_balance(tokens.next(), &record.yue)) {
      table.damaged = true;
      break;
    }
    table.records.push_back(record);
  }
  return table;
}

std::optional<std::size_t> find(const yonghubiao& table, std::string_view zhanghu) {
  for (std::size_t i = 0; i < table.records.size(); ++i) {
    if (table.records[i].zhanghu == zhanghu) return i;
  }
  return std::nullopt;
}

void append_rewrite_line(std::string* out, const yonghu& record) {
  char balance[16];
  auto [end, ec] = std::to_chars(balance, balance + sizeof balance, record.yue);
  (void)ec;  // Sixteen bytes always hold a 32-bit integer.
  out->append(record.zhanghu).push_back(' ');
  out->append(record.mima).push_back(' ');
  out->append(record.xingming).push_back(' ');
  out->append(record.shenfenzheng).push_back(' ');
  out->append(balance, end).append("\r\n");
}

std::string format_rewrite(const yonghubiao& table) {
  std::string out;
  for (const yonghu& record : table.records) append_rewrite_line(&out, record);
  return out;
}

std::string format_append(std::string_view zhanghu, std::string_view mima,
                          std::string_view xingming, std::string_view shenfenzheng) {
  std::string out = "\r\n";
  out.append(zhanghu).push_back(' ');
  out.append(mima).push_back(' ');
  out.append(xingming).push_back(' ');
  out.append(shenfenzheng).append(" 0");
  return out;
}

}  // namespace bank
