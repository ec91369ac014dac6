// SPDX-License-Identifier: MIT
#include "store/file/user_file.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace bank {
namespace {

// The last bytes first: numbers mostly differ there, and a memcmp call for every
// record would cost a walk a tenth of its time.
bool same_account(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || a.back() == b.back()) && a == b;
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

std::size_t line_size(const Line& line, std::string_view balance) {
  return line.zhanghu.size() + line.mima.size() + line.xingming.size() + line.shenfenzheng.size() +
         balance.size() + kRewriteFormExtra;
}

// Appends `line` in the rewrite form to *out: one resize and a copy of each
// field, where appending field by field would test the capacity nine times.
void append_line(std::string* out, const Line& line) {
  char digits[16];
  const char* digits_end = std::to_chars(digits, digits + sizeof digits, line.yue).ptr;
  const std::string_view balance(digits, static_cast<std::size_t>(digits_end - digits));
  const std::string_view fields[] = {line.zhanghu, line.mima, line.xingming, line.shenfenzheng,
                                     balance};
  const std::size_t at = out->size();
  out->resize(at + line_size(line, balance));
  char* p = out->data() + at;
  for (std::string_view field : fields) {
    std::memcpy(p, field.data(), field.size());
    p += field.size();
    *p++ = ' ';
  }
  p[-1] = '\r';
  *p = '\n';
}

// What the pass writes, in order: formatted lines in a buffer of a window's
// size, lines that go as they are as one span of the window; both go out when
// the other kind comes or the window moves, so a file in the rewrite form goes
// out a window at a time, straight from the window.
class Output {
 public:
  Output(RewriteSink& sink, std::size_t window) : sink_(sink), window_(window) {
    out_.reserve(window);
  }

  // Lines of the old file at `offset`, held in the window.
  void add_unchanged(std::uint64_t offset, std::string_view lines) {
    if (!span_.empty() && lines.data() == span_.data() + span_.size()) {
      span_ = std::string_view(span_.data(), span_.size() + lines.size());
      return;
    }
    if (!span_.empty()) flush();
    span_ = lines;
    span_offset_ = offset;
  }

  void add_formatted(const Line& line) {
    if (!span_.empty()) flush();
    // A line is at most max_record bytes and a balance: far less than a window.
    if (out_.size() + line.zhanghu.size() + line.mima.size() + line.xingming.size() +
            line.shenfenzheng.size() + 20 >
        window_) {
      write_formatted();
    }
    append_line(&out_, line);
  }

  // Hands on all that waits. After a failure nothing more is written.
  Status flush() {
    write_formatted();
    if (!span_.empty() && status_.is_ok()) status_ = sink_.write_unchanged(span_offset_, span_);
    span_ = {};
    return status_;
  }

  const Status& status() const { return status_; }

 private:
  void write_formatted() {
    if (!out_.empty() && status_.is_ok()) status_ = sink_.write(out_);
    out_.clear();
  }

  RewriteSink& sink_;
  const std::size_t window_;
  std::string out_;  // the formatted lines that wait
  std::string_view span_;
  std::uint64_t span_offset_ = 0;
  Status status_;
};

// The one pass of a change (docs/INTERNALS.md, "The change's pass"), in modes:
//   both        before the record, writing what either outcome begins with
//   looking     before the record, past where that stopped: nothing written
//   rewriting   the record replaced or removed: the rewrite form to the end
//   appending   walked to the end for damage, then the file copied and the record
//   checking    the record is too long: walked to the end for damage, unwritten
class ChangePass final : public WindowListener {
 public:
  ChangePass(RandomAccessFile& file, std::string_view zhanghu, const Decide& decide,
             RewriteSink& sink, PassResult* result, const WalkLimits& limits,
             const std::function<void(std::uint64_t)>& progress)
      : file_(file),
        zhanghu_(zhanghu),
        decide_(decide),
        sink_(sink),
        result_(result),
        limits_(limits),
        progress_(progress),
        out_(sink, limits.window) {}

  Status run() {
    Status s = walk_from(0);
    if (!s.is_ok() || !restart_) return s;
    // The first walk stopped writing where the lines left the rewrite form, and
    // returned at the record: the file from there is walked again, writing.
    restart_ = false;
    passed_ = false;
    return walk_from(written_to_);
  }

  void skipped_lines(std::uint64_t offset, std::string_view lines) override {
    if (mode_ == Mode::both) {
      if (offset != written_to_) {
        mode_ = Mode::looking;
        return;
      }
      written_to_ = offset + lines.size();
    }
    if (mode_ == Mode::both || mode_ == Mode::rewriting) out_.add_unchanged(offset, lines);
  }

  Status window_moves(std::uint64_t read) override {
    if (progress_) progress_(std::max(read, read_));
    read_ = std::max(read, read_);
    Status s = out_.flush();
    // Before the record is reached a failure to write is kept for the case
    // that the change writes; the walk goes on to the record.
    if (!s.is_ok() && mode_ == Mode::both) mode_ = Mode::looking;
    return mode_ == Mode::rewriting ? s : Status::ok();
  }

 private:
  enum class Mode { both, looking, rewriting, appending, checking };

  Status walk_from(std::uint64_t start) {
    RecordWalk walk(file_, start, kToTheEnd, limits_, /*check_form=*/true, this);
    RecordView r;
    for (;;) {
      // Past the record, a record of the account is one like any other.
      const std::string_view stop_at = passed_ ? std::string_view() : zhanghu_;
      const bool form = mode_ == Mode::both || mode_ == Mode::rewriting;
      walk.skip(stop_at, form ? Skip::rewrite_form : Skip::records);
      if (!walk.next(&r)) break;
      if (!passed_ &&
          (result_->decided ? r.start == record_start_ : same_account(r.zhanghu, zhanghu_))) {
        passed_ = true;
        if (!result_->decided) {
          record_start_ = r.start;
          Status s = decide(to_record(r));
          if (!s.is_ok() || mode_ == Mode::looking) return s;  // nothing to write, or failed
          // What waits goes now, while this walk's window holds it.
          if (restart_) return out_.flush();
        }
        if (mode_ == Mode::rewriting && change_.kind == Rewrite::Kind::replace) {
          out_.add_formatted(line_of(change_.record));
        }
        continue;
      }
      switch (mode_) {
        case Mode::both:
          if (r.in_rewrite_form && r.start == written_to_) {
            written_to_ = r.end + 2;
            out_.add_unchanged(r.start, std::string_view(r.zhanghu.data(), r.end + 2 - r.start));
          } else {
            mode_ = Mode::looking;
          }
          break;
        case Mode::rewriting:
          if (r.in_rewrite_form) {
            out_.add_unchanged(r.start, std::string_view(r.zhanghu.data(), r.end + 2 - r.start));
          } else {
            out_.add_formatted(line_of(r));
          }
          break;
        case Mode::looking:
        case Mode::appending:
        case Mode::checking:
          break;
      }
      if (mode_ == Mode::rewriting && !out_.status().is_ok()) return out_.status();
    }
    if (!walk.status().is_ok()) return walk.status();
    result_->damage = walk.damage();
    const std::uint64_t size = walk.end();
    if (!result_->decided) {
      Status s = decide(std::nullopt);
      if (!s.is_ok() || mode_ == Mode::looking) return s;
    }
    if (result_->damage || mode_ == Mode::checking) return Status::ok();
    Status s = out_.flush();
    if (s.is_ok() && mode_ == Mode::appending) {
      if (written_to_ < size) s = sink_.copy_unchanged(written_to_, size - written_to_);
      if (s.is_ok()) s = sink_.write(format_append(change_.record));
    }
    if (s.is_ok()) {
      if (progress_) progress_(std::max(size, read_));
      result_->wrote = true;
    }
    return s;
  }

  // Shows `decide_` the record and sets the mode for what it asks.
  Status decide(const std::optional<yonghu>& record) {
    result_->decided = true;
    change_ = decide_(record);
    const bool writes =
        change_.kind == Rewrite::Kind::append || (record && change_.kind != Rewrite::Kind::nothing);
    if (!writes) {
      mode_ = Mode::looking;
      return Status::ok();
    }
    if (change_.kind != Rewrite::Kind::remove) {
      result_->too_long = check_record(change_.record, limits_);
      if (!result_->too_long.is_ok()) {
        // Nothing is written, but damage further on is still to be told.
        mode_ = Mode::checking;
        return Status::ok();
      }
    }
    // A failure to write before the record counts now that there is a write.
    if (!out_.status().is_ok()) return out_.status();
    if (change_.kind == Rewrite::Kind::append) {
      mode_ = Mode::appending;
    } else {
      restart_ = mode_ == Mode::looking;
      mode_ = Mode::rewriting;
    }
    return Status::ok();
  }

  RandomAccessFile& file_;
  const std::string_view zhanghu_;
  const Decide& decide_;
  RewriteSink& sink_;
  PassResult* const result_;
  const WalkLimits& limits_;
  const std::function<void(std::uint64_t)>& progress_;
  Output out_;
  Mode mode_ = Mode::both;
  // Where what is written, in modes both and looking, stops in the old file.
  std::uint64_t written_to_ = 0;
  Rewrite change_;
  std::uint64_t record_start_ = 0;
  bool passed_ = false;   // the walk is past the record
  bool restart_ = false;  // the part from written_to_ is to be walked again
  std::uint64_t read_ = 0;
};

}  // namespace

Status find_record(RandomAccessFile& file, std::string_view zhanghu, std::optional<yonghu>* out,
                   std::optional<Damage>* damage, const WalkLimits& limits, RecordPlace* place) {
  out->reset();
  damage->reset();
  RecordWalk walk(file, 0, kToTheEnd, limits, /*check_form=*/false);
  RecordView r;
  for (;;) {
    walk.skip(zhanghu, Skip::records);
    if (!walk.next(&r)) break;
    if (same_account(r.zhanghu, zhanghu)) {
      *out = to_record(r);
      if (place) *place = {r.start, r.end};
      return Status::ok();
    }
  }
  *damage = walk.damage();
  return walk.status();
}

Status read_record_at(RandomAccessFile& file, const RecordPlace& place, std::string_view zhanghu,
                      std::optional<yonghu>* out, const WalkLimits& limits) {
  out->reset();
  RecordWalk walk(file, place.start, place.end, limits, /*check_form=*/false);
  RecordView r;
  if (walk.next(&r) && r.start == place.start && r.end == place.end &&
      same_account(r.zhanghu, zhanghu)) {
    *out = to_record(r);
  }
  return walk.status();
}

Status rewrite(RandomAccessFile& file, std::string_view zhanghu, const Decide& decide,
               RewriteSink& sink, PassResult* result, const WalkLimits& limits,
               const std::function<void(std::uint64_t)>& progress) {
  *result = PassResult();
  ChangePass pass(file, zhanghu, decide, sink, result, limits, progress);
  return pass.run();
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
  // Counted through a buffer of its own: the walks' window holds the record
  // at the damage, and this runs only when a walk has stopped.
  std::vector<char> window(limits.window);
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
  RecordWalk walk(file, 0, kToTheEnd, limits, /*check_form=*/false);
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
