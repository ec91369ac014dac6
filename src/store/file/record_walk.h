// SPDX-License-Identifier: MIT
// The window walk: the user file's records in order through one window of fixed
// size. The lookup and the change's pass (store/file/user_file.h) are made of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/file_system.h"
#include "platform/status.h"
#include "store/file/tokens.h"
#include "store/record_format.h"

namespace bank {

// A walk's memory: the program's use the defaults, tests small ones.
struct WalkLimits {
  // The window a walk reads into, and the most a change writes at once.
  std::size_t window = std::size_t{256} << 10;
  // The most bytes one record may take. REQUIRES: max_record + 2 <= window.
  std::size_t max_record = kRecordLimit;
};

// Where a walk found the file damaged, and how.
struct Damage {
  enum class What {
    cut_short,   // the file ends inside a record
    no_balance,  // a record's fifth token is no signed 32-bit decimal
    too_long,    // a record takes more than max_record bytes
  };
  std::uint64_t offset = 0;  // the first byte of the record, or of its balance
  What what = What::cut_short;
};

// A record as a walk read it; its views are good until it reads the next.
struct RecordView {
  std::string_view zhanghu, mima, xingming, shenfenzheng;
  std::string_view balance;  // the balance as the file writes it
  std::int32_t yue = 0;
  std::uint64_t start = 0;  // where its first byte is in the file
  std::uint64_t end = 0;    // where the byte after its balance is
  // Its bytes and a "\r\n" are its rewrite-form line (told where walks check).
  bool in_rewrite_form = false;
};

// Reads to the end of the file, or of the bytes a walk is given.
inline constexpr std::uint64_t kToTheEnd = ~std::uint64_t{0};

// What a walk tells the change's pass, which writes lines from the window.
class WindowListener {
 public:
  virtual ~WindowListener() = default;
  // Whole lines of the rewrite form that RecordWalk::skip passed, from `offset`
  // on; `lines` is in the window, good until window_moves().
  virtual void skipped_lines(std::uint64_t offset, std::string_view lines) = 0;
  // The window's bytes are about to move: what is kept of them is used now.
  // `read`: the bytes read so far. A failure stops the walk with it.
  virtual Status window_moves(std::uint64_t read) = 0;
};

// The records of a file, or of a part of it, read through a window of fixed
// size that always holds the record being read whole (docs/INTERNALS.md, "The
// walk"). Each walk owns its window, untouched until it reads.
class RecordWalk {
 public:
  // Walks [start, stop) of `file`, telling `listener`, if any, of its window.
  // REQUIRES: start is the file's start or a record's (after a blank), and
  // stop the file's end or a record's.
  RecordWalk(RandomAccessFile& file, std::uint64_t start, std::uint64_t stop,
             const WalkLimits& limits, bool check_form, WindowListener* listener = nullptr);

  // Passes the records the block scanner proves whole, sound and not of
  // `zhanghu`; with Skip::rewrite_form only lines in that form, told to the
  // listener. It skips nothing next() would not read, and stops at a failed
  // read as next() does. REQUIRES: next() has not been called, or read a record.
  void skip(std::string_view zhanghu, Skip how);

  // Reads the next record into *r. False at the end, at damage (damaged()
  // tells) and on a failed read (status() tells).
  [[gnu::always_inline]] bool next(RecordView* r) {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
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
    const char* w = window_.get();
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
    boundary_ = start_[4] + size_[4];
    after_record_ = true;
    if (skip_wait_ > 0) --skip_wait_;
    return true;
  }

  bool damaged() const { return damage_.has_value(); }
  const std::optional<Damage>& damage() const { return damage_; }
  const Status& status() const { return status_; }
  // Where the bytes read end: the file's size, after a whole walk without damage.
  std::uint64_t end() const { return base_ + len_; }

 private:
  // Whether a record just read is its line in the rewrite form: single spaces,
  // the balance as std::to_chars writes it, "\r\n". `window_end`: what is read.
  [[gnu::always_inline]] static bool stands_in_rewrite_form(const RecordView& r,
                                                            const char* window_end) {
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

  // The next token, as its place in the window; false where there is none.
  [[gnu::always_inline]] bool next_token(std::size_t* start, std::size_t* size) {
    for (;;) {
      std::string_view token = tokens_.next();
      if (!token.empty()) {
        *start = static_cast<std::size_t>(token.data() - window_.get());
        *size = token.size();
        return true;
      }
      if (!refill()) return false;
    }
  }

  // Makes the window hold at least one more whole token. False at the end of
  // the bytes, at a record too long for the window, and when a read fails.
  bool refill();
  // Moves the window's bytes from `keep` on to its front, telling the
  // listener first; false where it refuses.
  bool shift(std::size_t keep);
  bool read_more();
  // For skip(): moves the bytes from boundary_ on to the front and reads
  // more. False where no more can be read, or no room made.
  bool fill_from_boundary();
  // Where the bytes that can be tokenized now end: after the last whitespace
  // that has a byte after it in the window; `scanned_` where there is none.
  std::size_t last_cut() const;

  RandomAccessFile& file_;
  const WalkLimits& limits_;
  const std::unique_ptr<char[]> window_;
  std::uint64_t base_;        // where window_[0] is in the file
  const std::uint64_t stop_;  // where reading stops
  const bool check_form_;
  WindowListener* const listener_;
  std::size_t len_ = 0;      // the bytes in the window
  std::size_t scanned_ = 0;  // the bytes handed to the tokenizer
  bool at_end_ = false;      // the window holds every byte up to stop_
  Tokenizer tokens_;
  bool in_record_ = false;
  std::size_t mark_ = 0;                 // where the record being read starts
  std::size_t start_[kFieldCount] = {};  // its tokens so far
  std::size_t size_[kFieldCount] = {};
  // Where the last record read or skipped ends (the byte after its balance,
  // or after its line in the rewrite form), or the walk's start.
  std::size_t boundary_ = 0;
  bool after_record_ = false;  // the boundary is a balance's end
  int skip_backoff_ = 0;       // how many records skip() waits after one that skipped none
  int skip_wait_ = 0;          // how many it waits still
  std::optional<Damage> damage_;
  Status status_;
};

}  // namespace bank
