#include "store/user_file.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bank {

struct yonghubiao::Storage {
  FileBytes bytes;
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

std::string_view yonghubiao::source() const {
  return std::string_view(storage_->bytes.data(), storage_->bytes.size());
}

namespace {

// A table of the whitespace bytes.
struct BlankTable {
  bool blank[256] = {};
  constexpr BlankTable() {
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) blank[c] = true;
  }
};
constexpr BlankTable kBlanks;

constexpr std::size_t kBlock = 64;

// Bit i set when byte i of the block at `p` is whitespace; `n` bytes are there,
// and the bytes past them count as whitespace.
std::uint64_t blank_bits(const char* p, std::size_t n) {
#if defined(__SSE2__)
  if (n >= kBlock) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 4; ++i) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      __m128i space = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '));
      // The other blanks are the bytes from tab (9) to carriage return (13):
      // less tab, they are the bytes that stay as they are under min(_, 4).
      __m128i from_tab = _mm_sub_epi8(bytes, _mm_set1_epi8('\t'));
      __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(from_tab, _mm_set1_epi8(4)), from_tab);
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(space, control)));
      bits |= std::uint64_t{mask} << (16 * i);
    }
    return bits;
  }
#endif
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    bool blank = i >= n || kBlanks.blank[static_cast<unsigned char>(p[i])];
    bits |= std::uint64_t{blank} << i;
  }
  return bits;
}

// The tokens of a text, found a block of 64 bytes at a time: the block's
// whitespace becomes a bit mask, and every change between whitespace and token
// in it, a bit of `edges_`. A token is then the next two edges, two bit
// operations, where a test of each byte would take a branch that the processor
// cannot foresee at both ends of every token.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // The next token, or an empty view at the end.
  [[gnu::always_inline]] std::string_view next() {
    std::size_t start = next_edge();
    std::size_t end = next_edge();
    return std::string_view(text_.data() + start, end - start);
  }

 private:
  // The position of the next edge, or the end of the text. The text counts as
  // having whitespace before and after it.
  [[gnu::always_inline]] std::size_t next_edge() {
    while (edges_ == 0) {
      if (next_block_ >= text_.size()) return text_.size();
      std::uint64_t blanks = blank_bits(text_.data() + next_block_, text_.size() - next_block_);
      edges_ = blanks ^ (blanks << 1 | blank_before_);
      blank_before_ = blanks >> 63;
      block_ = next_block_;
      next_block_ += kBlock;
    }
    std::size_t edge = block_ + static_cast<std::size_t>(std::countr_zero(edges_));
    edges_ &= edges_ - 1;
    return edge;
  }

  std::string_view text_;
  std::size_t block_ = 0;       // where the block of `edges_` starts
  std::size_t next_block_ = 0;  // where the block after it starts
  std::uint64_t edges_ = 0;     // the edges of the block not yet taken
  std::uint64_t blank_before_ = 1;
};

// The value of the one to eight decimal digits that end at `end`, or nullopt
// if any of them is no digit: all eight bytes before `end` at once, the bytes
// before the digits taken for leading zeros. Those eight bytes must be there,
// as they are before a balance, which four tokens and their blanks precede.
std::optional<std::uint32_t> eight_digits(const char* end, std::size_t digits) {
  std::uint64_t bytes;
  std::memcpy(&bytes, end - 8, 8);  // little-endian: the first byte is the lowest
  const std::uint64_t before = digits == 8 ? 0 : ~std::uint64_t{0} >> (8 * digits);
  bytes = (bytes & ~before) | (0x3030303030303030 & before);
  // Each byte from '0' (0x30) to '9' (0x39): its high half is 3, also with 6 added.
  if ((bytes & 0xF0F0F0F0F0F0F0F0) != 0x3030303030303030 ||
      ((bytes + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) != 0x3030303030303030) {
    return std::nullopt;
  }
  // Pairs of digits, then fours, then all eight, each step one multiplication.
  bytes = (bytes & 0x0F0F0F0F0F0F0F0F) * (10 * 256 + 1) >> 8;
  bytes = (bytes & 0x00FF00FF00FF00FF) * (100 * 65536 + 1) >> 16;
  return static_cast<std::uint32_t>((bytes & 0x0000FFFF0000FFFF) * (10000 * (1ull << 32) + 1) >>
                                    32);
}

// An optional sign, then decimal digits, in the signed 32-bit range. Not
// std::from_chars, because every walk of the file reads every balance: eight
// digits or fewer, the most a balance usually has, go at once.
bool parse_balance(std::string_view token, std::int32_t* out) {
  bool negative = false;
  const char* end = token.data() + token.size();
  if (!token.empty() && (token.front() == '+' || token.front() == '-')) {
    negative = token.front() == '-';
    token.remove_prefix(1);
  }
  if (token.empty()) return false;
  if (std::endian::native == std::endian::little && token.size() <= 8) {
    std::optional<std::uint32_t> value = eight_digits(end, token.size());
    if (!value) return false;
    *out = negative ? -static_cast<std::int32_t>(*value) : static_cast<std::int32_t>(*value);
    return true;
  }
  constexpr std::int64_t kLargest = std::int64_t{1} << 31;  // the magnitude of INT32_MIN
  std::int64_t magnitude = 0;
  for (char c : token) {
    unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
    if (digit > 9) return false;
    magnitude = magnitude * 10 + digit;
    if (magnitude > kLargest) return false;
  }
  if (!negative && magnitude == kLargest) return false;
  *out = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  return true;
}

// The whole records of a text, one after the other.
class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : tokens_(text) {}

  // Reads the next record into *record. False at the end of the text, and at
  // damage, which damaged() then tells.
  [[gnu::always_inline]] bool next(yonghu* record) {
    record->zhanghu = tokens_.next();
    if (record->zhanghu.empty()) return false;
    record->mima = tokens_.next();
    record->xingming = tokens_.next();
    record->shenfenzheng = tokens_.next();
    balance_ = tokens_.next();
    if (parse_balance(balance_, &record->yue)) return true;
    damaged_ = true;
    return false;
  }

  bool damaged() const { return damaged_; }
  // The balance of the record last read, as the text writes it.
  std::string_view balance() const { return balance_; }

 private:
  Tokenizer tokens_;
  std::string_view balance_;
  bool damaged_ = false;
};

// Whether two account numbers are the same. The last bytes are compared first:
// numbers that differ mostly differ there, and a call of memcmp for every
// record would cost a walk a tenth of its time.
bool same_account(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || a.back() == b.back()) && a == b;
}

// The record's line in the rewrite form, where `source` holds exactly those
// bytes at the record's place; otherwise empty.
std::string_view line_in_place(const yonghu& record, std::string_view source) {
  const char* start = record.zhanghu.data();
  const char* end = source.data() + source.size();
  // Pointers into different objects have no order of their own; std::less gives one.
  if (std::less<const char*>()(start, source.data()) || std::less<const char*>()(end, start)) {
    return {};
  }
  // Where each piece of the line would be, if the source holds the line.
  const char* p = start;
  for (std::string_view field :
       {record.zhanghu, record.mima, record.xingming, record.shenfenzheng}) {
    if (field.data() != p || static_cast<std::size_t>(end - p) <= field.size() ||
        p[field.size()] != ' ') {
      return {};
    }
    p += field.size() + 1;
  }
  char balance[16];
  const char* balance_end = std::to_chars(balance, balance + sizeof balance, record.yue).ptr;
  const std::size_t digits = static_cast<std::size_t>(balance_end - balance);
  if (static_cast<std::size_t>(end - p) < digits + 2 || std::memcmp(p, balance, digits) != 0 ||
      p[digits] != '\r' || p[digits + 1] != '\n') {
    return {};
  }
  return std::string_view(start, static_cast<std::size_t>(p + digits + 2 - start));
}

// Whether a record just read from `bytes`, whose balance token is `balance`,
// stands there from `at` on exactly as its line in the rewrite form: what
// line_in_place tells, with less work, for a record as it was read. Where it
// does, its line ends at the end of `balance` and two bytes more.
bool stands_in_rewrite_form(const yonghu& record, std::string_view balance, const char* at,
                            std::string_view bytes) {
  // A field is followed by another token, so the byte after it is in `bytes`.
  for (std::string_view field :
       {record.zhanghu, record.mima, record.xingming, record.shenfenzheng}) {
    if (field.data() != at || at[field.size()] != ' ') return false;
    at += field.size() + 1;
  }
  if (balance.data() != at) return false;
  // As std::to_chars writes it: no plus sign, no leading zero, no "-0". A
  // balance that was read holds a digit, after its sign if it has one.
  if (balance[0] == '+' || (balance[0] == '0' && balance.size() > 1) ||
      (balance[0] == '-' && balance[1] == '0')) {
    return false;
  }
  at += balance.size();
  const char* end = bytes.data() + bytes.size();
  return end - at >= 2 && at[0] == '\r' && at[1] == '\n';
}

// Hands the rewrite form of records, added in order, to a sink. A line that
// the source holds in place is copied from there, and such lines that follow
// each other there go as one run; the others are formatted a chunk at a time,
// so that a rewrite never needs a second copy of the file in memory. Only one
// of the two waits at any time, which keeps the lines in order.
class RewriteWriter {
 public:
  RewriteWriter(std::string_view source, const RewriteSink& sink) : source_(source), sink_(sink) {}

  bool add(const yonghu& record) {
    std::string_view line = line_in_place(record, source_);
    if (!line.empty() && !run_.empty() && run_.data() + run_.size() == line.data()) {
      run_ = std::string_view(run_.data(), run_.size() + line.size());
      return true;
    }
    if (line.empty()) {
      if (!run_.empty() && !hand_on()) return false;
      append_rewrite_line(&chunk_, record);
      return chunk_.size() < kChunk || hand_on();
    }
    if (!hand_on()) return false;
    run_ = line;
    return true;
  }

  // Hands on what still waits.
  bool finish() { return hand_on(); }

 private:
  // Large pieces cost the kernel less per byte when they are written.
  static constexpr std::size_t kChunk = std::size_t{1} << 20;

  bool hand_on() {
    if (run_.empty() && chunk_.empty()) return true;
    bool taken = sink_(run_.empty() ? std::string_view(chunk_) : run_);
    run_ = {};
    chunk_.clear();
    return taken;
  }

  std::string_view source_;
  const RewriteSink& sink_;
  std::string_view run_;
  std::string chunk_;
};

}  // namespace

yonghubiao parse_user_file(FileBytes bytes) {
  yonghubiao table;
  table.storage_->bytes = std::move(bytes);
  const std::string_view text = table.source();
  // Room for the most records the bytes could hold (five one-byte tokens and
  // their whitespace: ten bytes a record), so that the records are never moved
  // while the table grows; the pages that no record reaches take no memory.
  table.records.reserve(text.size() / 10 + 1);
  RecordReader reader(text);
  yonghu record;
  while (reader.next(&record)) table.records.push_back(record);
  table.damaged = reader.damaged();
  return table;
}

yonghubiao parse_user_file(std::string_view bytes) {
  return parse_user_file(FileBytes(bytes.begin(), bytes.end()));
}

std::optional<std::size_t> find(const yonghubiao& table, std::string_view zhanghu) {
  for (std::size_t i = 0; i < table.records.size(); ++i) {
    if (same_account(table.records[i].zhanghu, zhanghu)) return i;
  }
  return std::nullopt;
}

std::optional<yonghu> find_record(std::string_view bytes, std::string_view zhanghu) {
  RecordReader reader(bytes);
  yonghu record;
  while (reader.next(&record)) {
    if (same_account(record.zhanghu, zhanghu)) return record;
  }
  return std::nullopt;
}

Lookup look_up(std::string_view bytes, std::string_view zhanghu) {
  Lookup lookup;
  RecordReader reader(bytes);
  yonghu record;
  bool in_form = true;
  const char* form_end = bytes.data();  // where the rewrite form so far ends
  while (reader.next(&record)) {
    if (!lookup.record && same_account(record.zhanghu, zhanghu)) lookup.record = record;
    if (in_form) {
      in_form = stands_in_rewrite_form(record, reader.balance(), form_end, bytes);
      form_end = reader.balance().data() + reader.balance().size() + 2;
    }
  }
  lookup.damaged = reader.damaged();
  lookup.in_rewrite_form = in_form && !lookup.damaged && form_end == bytes.data() + bytes.size();
  return lookup;
}

void append_rewrite_line(std::string* out, const yonghu& record) {
  char balance[16];
  const char* balance_end = std::to_chars(balance, balance + sizeof balance, record.yue).ptr;
  const std::string_view pieces[] = {record.zhanghu, record.mima, record.xingming,
                                     record.shenfenzheng,
                                     std::string_view(balance, balance_end - balance)};
  // One resize and a copy of each piece: appending piece by piece would test
  // the capacity nine times a line.
  std::size_t size = 6;  // four spaces, CR LF
  for (std::string_view piece : pieces) size += piece.size();
  const std::size_t at = out->size();
  out->resize(at + size);
  char* p = out->data() + at;
  for (std::string_view piece : pieces) {
    std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
    *p++ = ' ';
  }
  p[-1] = '\r';
  *p = '\n';
}

bool rewrite(const yonghubiao& table, const RewriteSink& sink) {
  RewriteWriter writer(table.source(), sink);
  for (const yonghu& record : table.records) {
    if (!writer.add(record)) return false;
  }
  return writer.finish();
}

bool rewrite(std::string_view bytes, const Lookup& lookup, const std::optional<yonghu>& changed,
             const RewriteSink& sink) {
  const std::optional<yonghu>& found = lookup.record;
  if (lookup.in_rewrite_form) {
    // Only the record's own line changes; none found, the end of the bytes.
    std::string_view line = found ? line_in_place(*found, bytes) : bytes.substr(bytes.size());
    const std::size_t at = static_cast<std::size_t>(line.data() - bytes.data());
    std::string changed_line;
    if (changed) append_rewrite_line(&changed_line, *changed);
    return sink(bytes.substr(0, at)) && sink(changed_line) && sink(bytes.substr(at + line.size()));
  }
  RewriteWriter writer(bytes, sink);
  RecordReader reader(bytes);
  yonghu record;
  while (reader.next(&record)) {
    if (found && record.zhanghu.data() == found->zhanghu.data()) {
      if (changed && !writer.add(*changed)) return false;
    } else if (!writer.add(record)) {
      return false;
    }
  }
  if (!found && changed && !writer.add(*changed)) return false;
  return writer.finish();
}

std::string format_rewrite(const yonghubiao& table) {
  std::string out;
  rewrite(table, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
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
