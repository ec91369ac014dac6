// The store's walks over bytes in memory, for tests: a source that counts what
// is read from it, and a sink that keeps what is written and copied apart.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/user_file.h"

namespace bank::testing {

class BytesSource final : public RandomAccessFile {
 public:
  explicit BytesSource(std::string_view bytes) : bytes_(bytes) {}

  Status read(std::uint64_t offset, char* buffer, std::size_t size, std::size_t* got) override {
    if (reads_ == fail_at_read_) return Status::io_error("injected failure of a read");
    ++reads_;
    largest_read_ = std::max(largest_read_, size);
    *got = offset >= bytes_.size() ? 0 : std::min(size, bytes_.size() - offset);
    if (*got > 0) std::memcpy(buffer, bytes_.data() + offset, *got);
    bytes_read_ += *got;
    return Status::ok();
  }

  // The read with this index (from 0) fails.
  void fail_at_read(int index) { fail_at_read_ = index; }
  int reads() const { return reads_; }
  std::size_t largest_read() const { return largest_read_; }
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  std::string_view bytes_;
  int reads_ = 0;
  int fail_at_read_ = -1;
  std::size_t largest_read_ = 0;
  std::uint64_t bytes_read_ = 0;
};

class CollectingSink final : public RewriteSink {
 public:
  explicit CollectingSink(std::string_view old) : old_(old) {}

  Status write(std::string_view bytes) override {
    if (calls_ == refuse_at_) return Status::io_error("injected failure of a write");
    ++calls_;
    out_.append(bytes);
    written_ += bytes.size();
    largest_write_ = std::max(largest_write_, bytes.size());
    return Status::ok();
  }
  Status copy(std::uint64_t offset, std::uint64_t length) override {
    if (calls_ == refuse_at_) return Status::io_error("injected failure of a copy");
    ++calls_;
    if (offset + length > old_.size()) return Status::io_error("a copy past the end");
    out_.append(old_.substr(offset, length));
    copied_ += length;
    return Status::ok();
  }

  // The call with this index (from 0), a write or a copy, fails.
  void refuse_at(int index) { refuse_at_ = index; }
  const std::string& out() const { return out_; }
  std::uint64_t written() const { return written_; }
  std::uint64_t copied() const { return copied_; }
  std::size_t largest_write() const { return largest_write_; }
  int calls() const { return calls_; }

 private:
  std::string_view old_;
  std::string out_;
  std::uint64_t written_ = 0;
  std::uint64_t copied_ = 0;
  std::size_t largest_write_ = 0;
  int calls_ = 0;
  int refuse_at_ = -1;
};

// The first record of `zhanghu` in `bytes`, or none.
inline std::optional<yonghu> find_in(std::string_view bytes, std::string_view zhanghu,
                                     const WalkLimits& limits = {}) {
  BytesSource source(bytes);
  std::optional<yonghu> record;
  std::optional<Damage> damage;
  Status s = find_record(source, zhanghu, &record, &damage, limits);
  if (!s.is_ok()) return std::nullopt;
  return record;
}

inline Survey survey_of(std::string_view bytes, std::string_view zhanghu = "",
                        const WalkLimits& limits = {}) {
  BytesSource source(bytes);
  Survey walked;
  survey(source, zhanghu, &walked, limits);
  return walked;
}

// What a change of the first record of `zhanghu` writes: `change` may alter
// the record, reset it, or make one where there was none. None for a damaged
// file, which is never rewritten.
inline std::optional<std::string> rewrite_in_memory(
    std::string_view bytes, std::string_view zhanghu = "",
    const std::function<void(std::optional<yonghu>&)>& change = nullptr,
    const WalkLimits& limits = {}, CollectingSink* sink_out = nullptr) {
  Survey walked = survey_of(bytes, zhanghu, limits);
  if (walked.damage) return std::nullopt;
  std::optional<yonghu> record = walked.record;
  if (change) change(record);
  BytesSource source(bytes);
  CollectingSink sink(bytes);
  if (!write_rewrite(source, walked, record, sink, limits).is_ok()) return std::nullopt;
  if (sink_out) *sink_out = sink;
  return sink.out();
}

}  // namespace bank::testing
