// SPDX-License-Identifier: MIT
#include "store/file/record_walk.h"

#include <algorithm>
#include <cstring>

namespace bank {

RecordWalk::RecordWalk(RandomAccessFile& file, std::uint64_t start, std::uint64_t stop,
                       const WalkLimits& limits, bool check_form, WindowListener* listener)
    : file_(file),
      limits_(limits),
      window_(std::make_unique_for_overwrite<char[]>(limits.window)),
      base_(start),
      stop_(stop),
      check_form_(check_form),
      listener_(listener) {}

void RecordWalk::skip(std::string_view zhanghu, Skip how) {
  if (!status_.is_ok() || damage_) return;
  // After a try that skipped nothing, the next waits twice as many records, up
  // to 64: such records tend to go on (negative balances, another layout).
  if (skip_wait_ > 0) return;
  bool skipped_any = false;
  for (;;) {
    std::size_t from = boundary_;
    if (how == Skip::rewrite_form && after_record_ && len_ - from >= 2 && window_[from] == '\r' &&
        window_[from + 1] == '\n') {
      // The line end of the record read last: the lines after it start past it.
      from += 2;
    }
    const Skipped skipped = skip_records(std::string_view(window_.get() + from, len_ - from),
                                         zhanghu, limits_.max_record, how);
    if (skipped.end > 0) {
      if (listener_ && how == Skip::rewrite_form) {
        listener_->skipped_lines(base_ + from, std::string_view(window_.get() + from, skipped.end));
      }
      boundary_ = from + skipped.end;
      after_record_ = how == Skip::records;
      skipped_any = true;
    }
    if (!skipped.ran_out || at_end_ || !fill_from_boundary()) break;
  }
  skip_backoff_ = skipped_any ? 0 : std::min(2 * skip_backoff_ + 1, 64);
  skip_wait_ = skip_backoff_;
  if (!status_.is_ok()) return;
  // The tokenizer goes on from the boundary to the window's last blank.
  scanned_ = boundary_;
  scanned_ = at_end_ ? len_ : last_cut();
  tokens_ = Tokenizer(std::string_view(window_.get() + boundary_, scanned_ - boundary_));
}

bool RecordWalk::fill_from_boundary() {
  if (boundary_ == 0 && len_ == limits_.window) return false;  // no room to make
  // The tokenizer's text is given up: skip() makes it anew.
  scanned_ = std::max(scanned_, boundary_);
  tokens_ = Tokenizer();
  if (boundary_ > 0 && !shift(boundary_)) return false;
  const std::size_t before = len_;
  return read_more() && len_ > before;
}

bool RecordWalk::refill() {
  for (;;) {
    if (at_end_ || !status_.is_ok()) return false;
    std::size_t keep = in_record_ ? mark_ : scanned_;
    if (keep > 0) {
      if (!shift(keep)) return false;
    } else if (len_ == limits_.window) {
      // One record would not fit: it is longer than max_record. What is
      // kept starts at the window's front, the record's first byte.
      damage_ = Damage{base_, Damage::What::too_long};
      return false;
    }
    if (!read_more()) return false;
    std::size_t cut = at_end_ ? len_ : last_cut();
    if (cut > scanned_) {
      tokens_ = Tokenizer(std::string_view(window_.get() + scanned_, cut - scanned_));
      scanned_ = cut;
      return true;
    }
  }
}

bool RecordWalk::shift(std::size_t keep) {
  if (listener_) {
    status_ = listener_->window_moves(base_ + len_);
    if (!status_.is_ok()) return false;
  }
  std::memmove(window_.get(), window_.get() + keep, len_ - keep);
  base_ += keep;
  len_ -= keep;
  scanned_ -= keep;
  boundary_ = boundary_ >= keep ? boundary_ - keep : 0;
  if (in_record_) {
    mark_ -= keep;
    for (std::size_t& s : start_) s = s >= keep ? s - keep : 0;
  }
  return true;
}

bool RecordWalk::read_more() {
  const std::uint64_t at = base_ + len_;
  const std::uint64_t room = limits_.window - len_;
  const std::uint64_t want = stop_ - at < room ? stop_ - at : room;
  if (want == 0) {
    at_end_ = true;
    return true;
  }
  std::size_t got = 0;
  status_ = file_.read(at, window_.get() + len_, static_cast<std::size_t>(want), &got);
  if (!status_.is_ok()) return false;
  if (got == 0) at_end_ = true;
  len_ += got;
  return true;
}

std::size_t RecordWalk::last_cut() const {
  if (len_ == 0) return scanned_;
  for (std::size_t i = len_ - 1; i > scanned_; --i) {
    if (is_blank_byte(window_[i - 1])) return i;
  }
  return scanned_;
}

}  // namespace bank
