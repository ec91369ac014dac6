// SPDX-License-Identifier: MIT
// The store's walks over bytes in memory, for tests: a source that counts what
// is read from it, and a sink that keeps what is written and copied apart.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/file/user_file.h"
#include "support/printers.h"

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
  Status write_unchanged(std::uint64_t offset, std::string_view bytes) override {
    if (calls_ == refuse_at_) return Status::io_error("injected failure of a write");
    ++calls_;
    // What the pass says it hands on as it is must be the old file's, there.
    if (offset + bytes.size() > old_.size() || old_.substr(offset, bytes.size()) != bytes) {
      return Status::io_error("bytes handed on as unchanged that are not the old file's");
    }
    out_.append(bytes);
    copied_ += bytes.size();
    largest_write_ = std::max(largest_write_, bytes.size());
    return Status::ok();
  }
  Status copy_unchanged(std::uint64_t offset, std::uint64_t length) override {
    if (calls_ == refuse_at_) return Status::io_error("injected failure of a copy");
    ++calls_;
    if (offset + length > old_.size()) return Status::io_error("a copy past the end");
    out_.append(old_.substr(offset, length));
    copied_ += length;
    read_again_ += length;
    return Status::ok();
  }

  // The call with this index (from 0), a write or a copy, fails.
  void refuse_at(int index) { refuse_at_ = index; }
  const std::string& out() const { return out_; }
  // The bytes formatted, and those handed on as they were.
  std::uint64_t written() const { return written_; }
  std::uint64_t copied() const { return copied_; }
  // Of those handed on, the bytes the pass had to have read again.
  std::uint64_t read_again() const { return read_again_; }
  std::size_t largest_write() const { return largest_write_; }
  int calls() const { return calls_; }

 private:
  std::string_view old_;
  std::string out_;
  std::uint64_t written_ = 0;
  std::uint64_t copied_ = 0;
  std::uint64_t read_again_ = 0;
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

// What a change's pass over the whole of `bytes` sees: the record it shows
// the change, and the damage it meets.
struct Walked {
  std::optional<yonghu> record;
  std::optional<Damage> damage;
  Status status;
};

// The pass of a change that writes the record it is shown as it is, so that
// it walks the whole file.
inline Walked walk_of(std::string_view bytes, std::string_view zhanghu = "",
                      const WalkLimits& limits = {}) {
  BytesSource source(bytes);
  CollectingSink sink(bytes);
  Walked walked;
  PassResult result;
  walked.status = rewrite(
      source, zhanghu,
      [&](const std::optional<yonghu>& r) {
        walked.record = r;
        return r ? Rewrite{Rewrite::Kind::replace, *r} : Rewrite{};
      },
      sink, &result, limits);
  walked.damage = result.damage;
  return walked;
}

// The file after a change of the first record of `zhanghu`, made by the pass
// as the store makes it: `change` may alter the record (a replace, also where
// it leaves it as it was), reset it (a remove), or make one where there was
// none (an append); where it does none of these, nothing is written and the
// file stays as it is. None for a damaged file that the change would write,
// which is never written, and where the pass fails.
inline std::optional<std::string> rewrite_in_memory(
    std::string_view bytes, std::string_view zhanghu = "",
    const std::function<void(std::optional<yonghu>&)>& change = nullptr,
    const WalkLimits& limits = {}, CollectingSink* sink_out = nullptr) {
  BytesSource source(bytes);
  CollectingSink sink(bytes);
  PassResult result;
  bool writes = false;
  Status s = rewrite(
      source, zhanghu,
      [&](const std::optional<yonghu>& found) {
        std::optional<yonghu> r = found;
        if (change) change(r);
        writes = found || r;
        if (found && r) return Rewrite{Rewrite::Kind::replace, *r};
        if (found) return Rewrite{Rewrite::Kind::remove, {}};
        if (r) return Rewrite{Rewrite::Kind::append, *r};
        return Rewrite{};
      },
      sink, &result, limits);
  if (!s.is_ok() || (writes && (result.damage || !result.too_long.is_ok()))) return std::nullopt;
  if (sink_out) *sink_out = sink;
  return result.wrote ? sink.out() : std::string(bytes);
}

// The whole file in the rewrite form: the pass of a change that writes the
// first record as it is. None for a damaged file. A file of no records is
// never rewritten: it stays as it is.
inline std::optional<std::string> rewrite_form_of(std::string_view bytes,
                                                  const WalkLimits& limits = {},
                                                  CollectingSink* sink_out = nullptr) {
  // The first record is the first of its account.
  std::string first;
  {
    BytesSource source(bytes);
    RecordWalk walk(source, 0, kToTheEnd, limits, /*check_form=*/false);
    RecordView r;
    if (walk.next(&r)) first = std::string(r.zhanghu);
  }
  if (first.empty()) {
    if (walk_of(bytes, "", limits).damage) return std::nullopt;
    return std::string(bytes);
  }
  return rewrite_in_memory(bytes, first, nullptr, limits, sink_out);
}

}  // namespace bank::testing
