// SPDX-License-Identifier: MIT
#include "user_file_maker.h"

#include <charconv>
#include <cstdio>
#include <random>

#include "access/credential.h"

namespace bank::bench {
namespace {

void append_int(std::string* out, long long value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 24 bytes hold any long long.
  out->append(digits, end);
}

// A piece is handed out once it holds at least this many bytes, so it overruns by less than one
// record. The reserve in make_user_file has room for that, and the string need not grow.
constexpr std::size_t kPiece = std::size_t{1} << 20;

}  // namespace

bool make_user_file(long long records, LineEnd line_end,
                    const std::function<bool(std::string_view)>& out) {
  // The fixed seed repeats the same draws on each run, as long as the order of the draws below is
  // kept. Another standard library may map them to other values.
  std::mt19937_64 random(20261222);
  auto uniform = [&](long long lo, long long hi) {
    return std::uniform_int_distribution<long long>(lo, hi)(random);
  };
  static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string_view eol = line_end == LineEnd::crlf ? "\r\n" : "\n";

  std::string piece;
  piece.reserve(kPiece + 256);  // a record is far less than 256 bytes
  // Stops one short to leave the last record to the known account: with `records` 1 the loop does
  // not run at all.
  for (long long i = 0; i + 1 < records; ++i) {
    append_int(&piece, 1000000000 + i);  // account number: ten digits, unique
    piece.push_back(' ');
    // Indexes 0 to 61 cover the 62 characters and leave out the string's closing zero.
    for (long long n = uniform(6, 12); n > 0; --n) piece.push_back(kAlnum[uniform(0, 61)]);
    piece.push_back(' ');
    // A GBK character: lead byte 0xB0-0xF7, trail byte 0xA1-0xFE.
    for (long long n = uniform(3, 6); n > 0; --n) {
      piece.push_back(static_cast<char>(uniform(0xB0, 0xF7)));
      piece.push_back(static_cast<char>(uniform(0xA1, 0xFE)));
    }
    piece.push_back(' ');
    for (int n = 0; n < 17; ++n) piece.push_back(static_cast<char>('0' + uniform(0, 9)));
    // One in eleven ends in X; a digit takes a second draw.
    piece.push_back(uniform(0, 10) == 10 ? 'X' : static_cast<char>('0' + uniform(0, 9)));
    piece.push_back(' ');
    append_int(&piece, uniform(-1000, 100000000));
    piece.append(eol);
    if (piece.size() >= kPiece) {
      if (!out(piece)) return false;
      piece.clear();
    }
  }
  std::string hash;
  // By now `out` may already have taken earlier pieces, so a failure here can leave a partial
  // file.
  if (hash_password(kKnownPassword, &hash) != Hashing::done) return false;
  piece.append(kKnownAccount).append(" ").append(hash);
  piece.append(" \xB2\xE2\xCA\xD4\xD5\xCB\xBB\xA7");  // "测试账户" in GBK
  piece.append(" 110101199001011234 1000").append(eol);
  return out(piece);
}

bool write_user_file(long long records, LineEnd line_end, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = make_user_file(records, line_end, [&](std::string_view piece) {
    return std::fwrite(piece.data(), 1, piece.size(), file) == piece.size();
  });
  // fclose writes what stdio still buffers, so a full disk may show only here. It runs after a
  // failed write too, to release the handle.
  if (std::fclose(file) != 0) ok = false;
  return ok;
}

}  // namespace bank::bench
