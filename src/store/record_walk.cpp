#include "store/record_walk.h"

#include <cstring>

namespace bank {
namespace {

std::vector<char>& reused_window() {
  thread_local std::vector<char> window;
  return window;
}

}  // namespace

RecordWalk::RecordWalk(RandomAccessFile& file, std::uint64_t start, std::uint64_t stop,
                       const WalkLimits& limits, bool check_form)
    : file_(file),
      limits_(limits),
      window_(reused_window()),
      base_(start),
      stop_(stop),
      check_form_(check_form) {
  window_.resize(limits.window);
}

bool RecordWalk::stands_in_rewrite_form(const RecordView& r, const char* window_end) {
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

bool RecordWalk::refill() {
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

void RecordWalk::shift(std::size_t keep) {
  std::memmove(window_.data(), window_.data() + keep, len_ - keep);
  base_ += keep;
  len_ -= keep;
  scanned_ -= keep;
  if (in_record_) {
    mark_ -= keep;
    for (std::size_t& s : start_) s = s >= keep ? s - keep : 0;
  }
}

bool RecordWalk::read_more() {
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

std::size_t RecordWalk::last_cut() const {
  for (std::size_t i = len_ - 1; i > scanned_; --i) {
    if (is_blank_byte(window_[i - 1])) return i;
  }
  return scanned_;
}

}  // namespace bank
