#include "store/user_file.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace bank {
namespace {

// Whether two account numbers are the same. The last bytes are compared first:
// numbers that differ mostly differ there, and a call of memcmp for every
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

// The bytes of `line` in the rewrite form.
std::size_t line_size(const Line& line, std::string_view balance) {
  return line.zhanghu.size() + line.mima.size() + line.xingming.size() + line.shenfenzheng.size() +
         balance.size() + 6;  // four spaces, CR LF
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

// Formatted lines wait in a buffer the size of a window and go to the sink together;
// before a copy, what waits goes first, which keeps the lines in order.
class LineWriter {
 public:
  LineWriter(RewriteSink& sink, std::size_t window) : sink_(sink), window_(window) {
    out_.reserve(window);
  }

  Status add(const Line& line) {
    // A line is at most max_record bytes and a balance: far less than a window.
    if (out_.size() + line.zhanghu.size() + line.mima.size() + line.xingming.size() +
            line.shenfenzheng.size() + 20 >
        window_) {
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
  const std::size_t window_;
  std::string out_;
};

}  // namespace

Status find_record(RandomAccessFile& file, std::string_view zhanghu, std::optional<yonghu>* out,
                   std::optional<Damage>* damage, const WalkLimits& limits) {
  out->reset();
  damage->reset();
  RecordWalk walk(file, 0, kToTheEnd, limits, /*check_form=*/false);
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
  RecordWalk walk(file, 0, kToTheEnd, limits, /*check_form=*/true);
  std::vector<Survey::Run>& runs = out->runs_;
  // Past the most runs, every later record is formatted from here on.
  std::optional<std::uint64_t> formatted_from;
  RecordView r;
  while (walk.next(&r)) {
    if (!out->record && same_account(r.zhanghu, zhanghu)) {
      out->record = to_record(r);
      out->record_start_ = r.start;
    }
    if (formatted_from) continue;
    const std::uint64_t end = r.in_rewrite_form ? r.end + 2 : r.end;
    if (!runs.empty() && runs.back().in_rewrite_form == r.in_rewrite_form &&
        (!r.in_rewrite_form || runs.back().end == r.start)) {
      runs.back().end = end;
    } else if (runs.size() < limits.max_runs) {
      runs.push_back({r.start, end, r.in_rewrite_form});
    } else {
      formatted_from = r.start;
    }
  }
  if (!walk.status().is_ok()) return walk.status();
  out->damage = walk.damage();
  out->size = walk.end();
  if (formatted_from) runs.push_back({*formatted_from, out->size, false});
  return Status::ok();
}

Status write_rewrite(RandomAccessFile& file, const Survey& survey,
                     const std::optional<yonghu>& changed, RewriteSink& sink,
                     const WalkLimits& limits) {
  if (changed) {
    Status s = check_record(*changed, limits);
    if (!s.is_ok()) return s;
  }
  LineWriter writer(sink, limits.window);
  const std::optional<yonghu>& found = survey.record;
  Status s;
  for (const Survey::Run& run : survey.runs_) {
    if (run.in_rewrite_form) {
      std::uint64_t from = run.start;
      if (found && survey.record_start_ >= run.start && survey.record_start_ < run.end) {
        // Only the record's own line changes.
        char digits[16];
        const char* digits_end = std::to_chars(digits, digits + sizeof digits, found->yue).ptr;
        const std::size_t old_line =
            line_size(line_of(*found), std::string_view(digits, digits_end - digits));
        if (!(s = writer.copy(from, survey.record_start_ - from)).is_ok()) return s;
        if (changed && !(s = writer.add(line_of(*changed))).is_ok()) return s;
        from = survey.record_start_ + old_line;
      }
      if (!(s = writer.copy(from, run.end - from)).is_ok()) return s;
      continue;
    }
    RecordWalk walk(file, run.start, run.end, limits, /*check_form=*/false);
    RecordView r;
    while (walk.next(&r)) {
      if (found && r.start == survey.record_start_) {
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

std::string format_append(const yonghu& record) {
  std::string out = "\r\n";
  out.append(record.zhanghu).push_back(' ');
  out.append(record.mima).push_back(' ');
  out.append(record.xingming).push_back(' ');
  out.append(record.shenfenzheng).append(" 0");
  return out;
}

}  // namespace bank
