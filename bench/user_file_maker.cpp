#include "user_file_maker.h"

#include <charconv>
#include <optional>
#include <random>
#include <stdexcept>

#include "access/credential.h"

namespace bank::bench {
namespace {

void append_int(std::string* out, long long value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 24 bytes hold any long long.
  out->append(digits, end);
}

}  // namespace

std::string make_user_file(long long records) {
  std::mt19937_64 random(20261222);
  auto uniform = [&](long long lo, long long hi) {
    return std::uniform_int_distribution<long long>(lo, hi)(random);
  };
  static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

  std::string out;
  out.reserve(static_cast<std::size_t>(records) * 64);
  for (long long i = 0; i + 1 < records; ++i) {
    append_int(&out, 1000000000 + i);  // account number: ten digits, unique
    out.push_back(' ');
    for (long long n = uniform(6, 12); n > 0; --n) out.push_back(kAlnum[uniform(0, 61)]);
    out.push_back(' ');
    // A GBK character: lead byte 0xB0-0xF7, trail byte 0xA1-0xFE.
    for (long long n = uniform(3, 6); n > 0; --n) {
      out.push_back(static_cast<char>(uniform(0xB0, 0xF7)));
      out.push_back(static_cast<char>(uniform(0xA1, 0xFE)));
    }
    out.push_back(' ');
    for (int n = 0; n < 17; ++n) out.push_back(static_cast<char>('0' + uniform(0, 9)));
    out.push_back(uniform(0, 10) == 10 ? 'X' : static_cast<char>('0' + uniform(0, 9)));
    out.push_back(' ');
    append_int(&out, uniform(-1000, 100000000));
    out.append("\r\n");
  }
  std::optional<std::string> hash = hash_password(kKnownPassword);
  if (!hash) throw std::runtime_error("yescrypt failed");
  out.append(kKnownAccount).append(" ").append(*hash);
  out.append(" \xB2\xE2\xCA\xD4\xD5\xCB\xBB\xA7");  // "测试账户" in GBK
  out.append(" 110101199001011234 1000\r\n");
  return out;
}

}  // namespace bank::bench
