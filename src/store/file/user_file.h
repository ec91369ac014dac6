// SPDX-License-Identifier: MIT
// The user file "用户信息.txt" (its format: store/record_format.h): the lookup of
// an account's record and the change's pass, which writes the file anew, each
// a window at a time (store/file/record_walk.h). Only the file store uses them.
//
// A file is damaged where its tokens stop making whole records with a signed
// 32-bit balance, or a record is longer than WalkLimits::max_record, which no
// walk could hold. The records before the damage are read; the file is never
// written, as a rewrite would cut off or misalign everything after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "platform/status.h"
#include "store/file/record_walk.h"
#include "store/yonghu.h"

namespace bank {

// The damage in words, for a line of the manner "line 3: <what>".
std::string describe(Damage::What what, const WalkLimits& limits = {});
// The line (counting from 1, by line feeds) that holds the byte at `offset`.
Status line_number_at(RandomAccessFile& file, std::uint64_t offset, std::uint64_t* line,
                      const WalkLimits& limits = {});

// Where a record stands: its account number's first byte to the byte after its balance.
struct RecordPlace {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The first record of `zhanghu` in `file`, or none, and where it stands; reads no
// further. Where the file is damaged before it, *damage says where.
Status find_record(RandomAccessFile& file, std::string_view zhanghu, std::optional<yonghu>* out,
                   std::optional<Damage>* damage, const WalkLimits& limits = {},
                   RecordPlace* place = nullptr);
// The record of `zhanghu` at `place` read again, or none where it is not there.
// REQUIRES: find_record found it there in a file of the same bytes.
Status read_record_at(RandomAccessFile& file, const RecordPlace& place, std::string_view zhanghu,
                      std::optional<yonghu>* out, const WalkLimits& limits = {});

// What a change does with the record its pass shows it.
struct Rewrite {
  enum class Kind {
    nothing,  // nothing is written
    replace,  // the record becomes `record`
    remove,   // the record goes
    append,   // `record` goes after the file as it is, in the append form
  };
  Kind kind = Kind::nothing;
  yonghu record;  // for replace and append
};
// Called once: with the account's first record, or with none at the end.
using Decide = std::function<Rewrite(const std::optional<yonghu>& record)>;

// Where the pass writes the new version, in order.
class RewriteSink {
 public:
  virtual ~RewriteSink() = default;
  // Lines the pass formatted.
  virtual Status write(std::string_view formatted) = 0;
  // Bytes of the old file from `offset` on, as the pass read them: lines in the
  // rewrite form already, or, for an append, the file as it is.
  virtual Status write_unchanged(std::uint64_t offset, std::string_view bytes) = 0;
  // Bytes of the old file that the pass no longer holds, to be copied as they are.
  virtual Status copy_unchanged(std::uint64_t offset, std::uint64_t length) = 0;
};

// What the pass found.
struct PassResult {
  bool decided = false;  // `decide` was called
  // The walk stopped at damage: what the sink holds is no new version.
  std::optional<Damage> damage;
  // Not ok where check_record refused the record: nothing is written.
  Status too_long;
  // The pass wrote the new version whole into the sink.
  bool wrote = false;
};

// The change's pass: walks `file` once, shows `decide` the first record of
// `zhanghu` (or none at the end), and writes the new version into `sink` as it
// goes. A replace or a remove gives the file in the rewrite form, an append the
// file as it is and the record (docs/INTERNALS.md, "The change's pass"). A
// write walks to the end: where it finds damage, result->damage says where and
// the sink holds no new version. Not ok where a read fails, or a write to the
// sink (before `decide`, only if it asks for a write). `progress`, if set, is
// told now and then how many bytes have been read.
Status rewrite(RandomAccessFile& file, std::string_view zhanghu, const Decide& decide,
               RewriteSink& sink, PassResult* result, const WalkLimits& limits = {},
               const std::function<void(std::uint64_t read)>& progress = {});

// Hands every whole record of `file`, in order, to `visit` with its offset, up
// to the first failure of `visit`, which it returns, or the damage, which
// *damage tells. For moving the accounts to another store.
Status for_each_record(RandomAccessFile& file,
                       const std::function<Status(const yonghu&, std::uint64_t start)>& visit,
                       std::optional<Damage>* damage, const WalkLimits& limits = {});

// One record's line in the rewrite form, its "\r\n" included.
std::string format_rewrite(const yonghu& record);

// A new account in the append form, balance 0. The line end comes first, so
// that a record is added to a file of either form without looking at its end.
std::string format_append(const yonghu& record);

// The bytes `record` takes in either form, as a walk measures it (max_record).
std::size_t record_size(const yonghu& record);
// Fails where `record` is longer than the walks read (max_record): written,
// it would make the file damaged from then on.
Status check_record(const yonghu& record, const WalkLimits& limits = {});

}  // namespace bank
