#include "store/user_file.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bank {
namespace {

// A table of the whitespace bytes.
struct BlankTable {
  bool blank[256] = {};
  constexpr BlankTable() {
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) blank[c] = true;
  }
};
constexpr BlankTable kBlanks;

bool is_blank_byte(char c) { return kBlanks.blank[static_cast<unsigned char>(c)]; }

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
    bool blank = i >= n || is_blank_byte(p[i]);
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
  Tokenizer() = default;
  // REQUIRES: `text` begins after whitespace (or at the start of the file) and
  // ends before whitespace (or at its end), so that no token is cut.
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
// before the digits taken for leading zeros.
// REQUIRES: the eight bytes before `end` are readable, as they are before a
// balance, which four tokens and their blanks precede.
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
// REQUIRES: as eight_digits, the eight bytes before the token's end.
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

// Whether two account numbers are the same. The last bytes are compared first:
// numbers that differ mostly differ there, and a call of memcmp for every
// record would cost a walk a tenth of its time.
bool same_account(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || a.back() == b.back()) && a == b;
}

// A record as a walk read it. The views point into the walk's window and are
// good until it reads the next record.
struct RecordView {
  std::string_view zhanghu, mima, xingming, shenfenzheng;
  std::string_view balance;  // the balance as the file writes it
  std::int32_t yue = 0;
  std::uint64_t start = 0;  // where its first byte is in the file
  std::uint64_t end = 0;    // where the byte after its balance is
  // Its bytes, with the "\r\n" after them, are its line in the rewrite form.
  // Told only by walks that check the form.
  bool in_rewrite_form = false;
};

// Whether a record just read stands exactly as its line in the rewrite form:
// single spaces, the balance as std::to_chars writes it (no plus sign, no
// leading zero, no "-0"), then "\r\n". `window_end` is where the bytes read so
// far end.
bool stands_in_rewrite_form(const RecordView& r, const char* window_end) {
  const char* at = r.zhanghu.data();
  // A field is followed by another token, so the byte after it is there.
  for (std::string_view field : {r.zhanghu, r.mima, r.xingming, r.shenfenzheng}) {
    if (field.data() != at || at[field.size()] != ' ') return false;
    at += field.size() + 1;
  }
  std::string_view balance = r.balance;
  if (balance.data() != at) return false;
  // A balance that was read holds a digit, after its sign if it has one.
  if (balance[0] == '+' || (balance[0] == '0' && balance.size() > 1) ||
      (balance[0] == '-' && balance[1] == '0')) {
    return false;
  }
  at += balance.size();
  return window_end - at >= 2 && at[0] == '\r' && at[1] == '\n';
}

constexpr std::uint64_t kToTheEnd = std::numeric_limits<std::uint64_t>::max();

// The records of a file, or of a stretch of it, read a piece at a time into a
// window of fixed size. The window always holds the record being read whole,
// from its first byte on: where a piece ends inside a record, the record is
// moved to the front of the window and the rest read after it. A piece is
// tokenized only up to its last whitespace, so that no token is cut, and one
// byte more is always read than tokenized, for the "\n" after a record's "\r".
class RecordWalk {
 public:
  // Walks [start, stop) of `file`. REQUIRES: start is the start of the file or
  // of a record, and stop the end of the file or of a record.
  RecordWalk(RandomAccessFile& file, std::uint64_t start, std::uint64_t stop,
             const WalkLimits& limits, bool check_form, std::vector<char>& window)
      : file_(file),
        limits_(limits),
        window_(window),
        base_(start),
        stop_(stop),
        check_form_(check_form) {
    window_.resize(limits.piece);
  }

  // Reads the next record into *r. False at the end, at damage (damaged()
  // tells) and on a failed read (status() tells).
  bool next(RecordView* r) {
    for (int i = 0; i < 5; ++i) {
      if (!next_token(&start_[i], &size_[i])) {
        if (i > 0 && status_.is_ok() && !damage_) {
          damage_ = Damage{base_ + mark_, Damage::What::cut_short};
        }
        in_record_ = false;
        return false;
      }
      if (i == 0) {
        in_record_ = true;
        mark_ = start_[0];
      }
    }
    in_record_ = false;
    const char* w = window_.data();
    if (start_[4] + size_[4] - start_[0] > limits_.max_record) {
      damage_ = Damage{base_ + start_[0], Damage::What::too_long};
      return false;
    }
    r->balance = std::string_view(w + start_[4], size_[4]);
    if (!parse_balance(r->balance, &r->yue)) {
      damage_ = Damage{base_ + start_[4], Damage::What::no_balance};
      return false;
    }
    r->zhanghu = std::string_view(w + start_[0], size_[0]);
    r->mima = std::string_view(w + start_[1], size_[1]);
    r->xingming = std::string_view(w + start_[2], size_[2]);
    r->shenfenzheng = std::string_view(w + start_[3], size_[3]);
    r->start = base_ + start_[0];
    r->end = base_ + start_[4] + size_[4];
    r->in_rewrite_form = check_form_ && stands_in_rewrite_form(*r, w + len_);
    return true;
  }

  bool damaged() const { return damage_.has_value(); }
  const std::optional<Damage>& damage() const { return damage_; }
  const Status& status() const { return status_; }
  // Where the bytes read end: the size of the file, once a walk to its end is
  // over and found no damage.
  std::uint64_t end() const { return base_ + len_; }

 private:
  // The next token, as its place in the window; false where there is none.
  bool next_token(std::size_t* start, std::size_t* size) {
    for (;;) {
      std::string_view token = tokens_.next();
      if (!token.empty()) {
        *start = static_cast<std::size_t>(token.data() - window_.data());
        *size = token.size();
        return true;
      }
      if (!refill()) return false;
    }
  }

  // Makes the window hold at least one more whole token. False at the end of
  // the bytes, at a record too long for the window, and when a read fails.
  bool refill() {
    for (;;) {
      if (at_end_) return false;
      std::size_t keep = in_record_ ? mark_ : scanned_;
      if (keep > 0) {
        shift(keep);
      } else if (len_ == window_.size()) {
        // One record would not fit: it is longer than max_record. What is
        // kept starts at the window's front, the record's first byte.
        damage_ = Damage{base_, Damage::What::too_long};
        return false;
      }
      if (!read_more()) return false;
      std::size_t cut = at_end_ ? len_ : last_cut();
      if (cut > scanned_) {
        tokens_ = Tokenizer(std::string_view(window_.data() + scanned_, cut - scanned_));
        scanned_ = cut;
        return true;
      }
    }
  }

  // Moves the window's bytes from `keep` on to its front.
  void shift(std::size_t keep) {
    std::memmove(window_.data(), window_.data() + keep, len_ - keep);
    base_ += keep;
    len_ -= keep;
    scanned_ -= keep;
    if (in_record_) {
      mark_ -= keep;
      for (std::size_t& s : start_) s = s >= keep ? s - keep : 0;
    }
  }

  bool read_more() {
    const std::uint64_t at = base_ + len_;
    const std::uint64_t room = window_.size() - len_;
    const std::uint64_t want = stop_ - at < room ? stop_ - at : room;
    if (want == 0) {
      at_end_ = true;
      return true;
    }
    std::size_t got = 0;
    status_ = file_.read(at, window_.data() + len_, static_cast<std::size_t>(want), &got);
    if (!status_.is_ok()) return false;
    if (got == 0) at_end_ = true;
    len_ += got;
    return true;
  }

  // Where the bytes that can be tokenized now end: after the last whitespace
  // that has a byte after it in the window; `scanned_` where there is none.
  std::size_t last_cut() const {
    for (std::size_t i = len_ - 1; i > scanned_; --i) {
      if (is_blank_byte(window_[i - 1])) return i;
    }
    return scanned_;
  }

  RandomAccessFile& file_;
  const WalkLimits& limits_;
  std::vector<char>& window_;
  std::uint64_t base_;        // where window_[0] is in the file
  const std::uint64_t stop_;  // where reading stops
  const bool check_form_;
  std::size_t len_ = 0;      // the bytes in the window
  std::size_t scanned_ = 0;  // the bytes handed to the tokenizer
  bool at_end_ = false;      // the window holds every byte up to stop_
  Tokenizer tokens_;
  bool in_record_ = false;
  std::size_t mark_ = 0;       // where the record being read starts
  std::size_t start_[5] = {};  // its tokens so far
  std::size_t size_[5] = {};
  std::optional<Damage> damage_;
  Status status_;
};

// The window of the walks, made once: a fresh allocation for every walk would
// cost more than a small file's walk. One walk at a time uses it.
std::vector<char>& reused_window() {
  thread_local std::vector<char> window;
  return window;
}

yonghu to_record(const RecordView& r) {
  return {std::string(r.zhanghu), std::string(r.mima), std::string(r.xingming),
          std::string(r.shenfenzheng), r.yue};
}

// The fields of a line in the rewrite form.
struct Line {
  std::string_view zhanghu, mima, xingming, shenfenzheng;
  std::int32_t yue;
};
Line line_of(const RecordView& r) { return {r.zhanghu, r.mima, r.xingming, r.shenfenzheng, r.yue}; }
Line line_of(const yonghu& r) { return {r.zhanghu, r.mima, r.xingming, r.shenfenzheng, r.yue}; }

// The bytes of `line` in the rewrite form.
std::size_t line_size(const Line& line, std::string_view balance) {
  return line.zhanghu.size() + line.mima.size() + line.xingming.size() + line.shenfenzheng.size() +
         balance.size() + 6;  // four spaces, CR LF
}

// Appends `line` in the rewrite form to *out: one resize and a copy of each
// piece, where appending piece by piece would test the capacity nine times.
void append_line(std::string* out, const Line& line) {
  char digits[16];
  const char* digits_end = std::to_chars(digits, digits + sizeof digits, line.yue).ptr;
  const std::string_view balance(digits, static_cast<std::size_t>(digits_end - digits));
  const std::string_view pieces[] = {line.zhanghu, line.mima, line.xingming, line.shenfenzheng,
                                     balance};
  const std::size_t at = out->size();
  out->resize(at + line_size(line, balance));
  char* p = out->data() + at;
  for (std::string_view piece : pieces) {
    std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
    *p++ = ' ';
  }
  p[-1] = '\r';
  *p = '\n';
}

// Formatted lines wait in a buffer of one piece and go to the sink together;
// before a copy, what waits goes first, which keeps the lines in order.
class LineWriter {
 public:
  LineWriter(RewriteSink& sink, std::size_t piece) : sink_(sink), piece_(piece) {
    out_.reserve(piece);
  }

  Status add(const Line& line) {
    // A line is at most max_record bytes and a balance: far less than a piece.
    if (out_.size() + line.zhanghu.size() + line.mima.size() + line.xingming.size() +
            line.shenfenzheng.size() + 20 >
        piece_) {
      Status s = flush();
      if (!s.is_ok()) return s;
    }
    append_line(&out_, line);
    return Status::ok();
  }

  Status copy(std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return Status::ok();
    Status s = flush();
    if (!s.is_ok()) return s;
    return sink_.copy(offset, length);
  }

  Status flush() {
    if (out_.empty()) return Status::ok();
    Status s = sink_.write(out_);
    out_.clear();
    return s;
  }

 private:
  RewriteSink& sink_;
  const std::size_t piece_;
  std::string out_;
};

}  // namespace

Status find_record(RandomAccessFile& file, std::string_view zhanghu, std::optional<yonghu>* out,
                   std::optional<Damage>* damage, const WalkLimits& limits) {
  out->reset();
  damage->reset();
  std::vector<char>& window = reused_window();
  RecordWalk walk(file, 0, kToTheEnd, limits, /*check_form=*/false, window);
  RecordView r;
  while (walk.next(&r)) {
    if (same_account(r.zhanghu, zhanghu)) {
      *out = to_record(r);
      return Status::ok();
    }
  }
  *damage = walk.damage();
  return walk.status();
}

Status survey(RandomAccessFile& file, std::string_view zhanghu, Survey* out,
              const WalkLimits& limits) {
  *out = Survey();
  std::vector<char>& window = reused_window();
  RecordWalk walk(file, 0, kToTheEnd, limits, /*check_form=*/true, window);
  std::vector<Stretch>& stretches = out->stretches;
  // Past the most stretches, every later record is formatted from here on.
  std::optional<std::uint64_t> formatted_from;
  RecordView r;
  while (walk.next(&r)) {
    if (!out->record && same_account(r.zhanghu, zhanghu)) {
      out->record = to_record(r);
      out->record_start = r.start;
    }
    if (formatted_from) continue;
    const std::uint64_t end = r.in_rewrite_form ? r.end + 2 : r.end;
    if (!stretches.empty() && stretches.back().in_rewrite_form == r.in_rewrite_form &&
        (!r.in_rewrite_form || stretches.back().end == r.start)) {
      stretches.back().end = end;
    } else if (stretches.size() < limits.max_stretches) {
      stretches.push_back({r.start, end, r.in_rewrite_form});
    } else {
      formatted_from = r.start;
    }
  }
  if (!walk.status().is_ok()) return walk.status();
  out->damage = walk.damage();
  out->size = walk.end();
  if (formatted_from) stretches.push_back({*formatted_from, out->size, false});
  return Status::ok();
}

Status write_rewrite(RandomAccessFile& file, const Survey& survey,
                     const std::optional<yonghu>& changed, RewriteSink& sink,
                     const WalkLimits& limits) {
  if (changed) {
    Status s = check_record(*changed, limits);
    if (!s.is_ok()) return s;
  }
  LineWriter writer(sink, limits.piece);
  const std::optional<yonghu>& found = survey.record;
  std::vector<char>& window = reused_window();
  Status s;
  for (const Stretch& stretch : survey.stretches) {
    if (stretch.in_rewrite_form) {
      std::uint64_t from = stretch.start;
      if (found && survey.record_start >= stretch.start && survey.record_start < stretch.end) {
        // Only the record's own line changes.
        char digits[16];
        const char* digits_end = std::to_chars(digits, digits + sizeof digits, found->yue).ptr;
        const std::size_t old_line =
            line_size(line_of(*found), std::string_view(digits, digits_end - digits));
        if (!(s = writer.copy(from, survey.record_start - from)).is_ok()) return s;
        if (changed && !(s = writer.add(line_of(*changed))).is_ok()) return s;
        from = survey.record_start + old_line;
      }
      if (!(s = writer.copy(from, stretch.end - from)).is_ok()) return s;
      continue;
    }
    RecordWalk walk(file, stretch.start, stretch.end, limits, /*check_form=*/false, window);
    RecordView r;
    while (walk.next(&r)) {
      if (found && r.start == survey.record_start) {
        if (changed && !(s = writer.add(line_of(*changed))).is_ok()) return s;
      } else if (!(s = writer.add(line_of(r))).is_ok()) {
        return s;
      }
    }
    if (!walk.status().is_ok()) return walk.status();
    if (walk.damaged()) return Status::io_error("the user file changed while it was locked");
  }
  if (!found && changed && !(s = writer.add(line_of(*changed))).is_ok()) return s;
  return writer.flush();
}

std::size_t record_size(const yonghu& record) {
  char digits[16];
  const char* digits_end = std::to_chars(digits, digits + sizeof digits, record.yue).ptr;
  return line_size(line_of(record), std::string_view(digits, digits_end - digits)) - 2;
}

Status check_record(const yonghu& record, const WalkLimits& limits) {
  if (record_size(record) <= limits.max_record) return Status::ok();
  return Status::io_error("a record would be longer than " + std::to_string(limits.max_record) +
                          " bytes");
}

std::string describe(Damage::What what, const WalkLimits& limits) {
  switch (what) {
    case Damage::What::cut_short:
      return "the file ends inside a record";
    case Damage::What::no_balance:
      return "a balance that is no whole number from -2147483648 to 2147483647";
    case Damage::What::too_long:
      return "a record longer than " + std::to_string(limits.max_record) + " bytes";
  }
  return "damage";
}

Status line_number_at(RandomAccessFile& file, std::uint64_t offset, std::uint64_t* line,
                      const WalkLimits& limits) {
  std::vector<char>& window = reused_window();
  window.resize(limits.piece);
  *line = 1;
  for (std::uint64_t at = 0; at < offset;) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), offset - at));
    std::size_t got = 0;
    Status s = file.read(at, window.data(), want, &got);
    if (!s.is_ok()) return s;
    if (got == 0) break;
    *line += static_cast<std::uint64_t>(std::count(window.data(), window.data() + got, '\n'));
    at += got;
  }
  return Status::ok();
}

Status for_each_record(RandomAccessFile& file,
                       const std::function<Status(const yonghu&, std::uint64_t start)>& visit,
                       std::optional<Damage>* damage, const WalkLimits& limits) {
  damage->reset();
  std::vector<char>& window = reused_window();
  RecordWalk walk(file, 0, kToTheEnd, limits, /*check_form=*/false, window);
  RecordView r;
  while (walk.next(&r)) {
    Status s = visit(to_record(r), r.start);
    if (!s.is_ok()) return s;
  }
  *damage = walk.damage();
  return walk.status();
}

std::string format_rewrite(const yonghu& record) {
  std::string line;
  append_line(&line, line_of(record));
  return line;
}

std::string format_append(const yonghu& record) {
  std::string out = "\r\n";
  out.append(record.zhanghu).push_back(' ');
  out.append(record.mima).push_back(' ');
  out.append(record.xingming).push_back(' ');
  out.append(record.shenfenzheng).append(" 0");
  return out;
}

}  // namespace bank
