// The user file "用户信息.txt": its format, the lookup of an account's record
// and the change's walk, which writes the file anew. Both walk the file a
// window at a time (store/record_walk.h), so that memory never grows with the
// file. Only the store (store/file_store.h) uses these; the tests check them
// against a plain model of the format.
//
// Format. The file is a sequence of tokens separated by whitespace (space, tab,
// LF, VT, FF, CR); a token is a maximal run of other bytes. Every five tokens
// form one record: account number, password, holder's name, identity card
// number, balance. Line structure means nothing to the reader. The password
// token is a yescrypt hash ("$y$...") or, in files of older programs, the
// password in clear. The balance is a decimal signed 32-bit integer with an
// optional sign.
//
// Two writers leave two forms, and a file may mix them:
//   append form   (registration)  "\r\n" zhanghu ' ' mima ' ' xingming ' '
//                                 shenfenzheng " 0"   -- line end first, none after
//   rewrite form  (every other change) each record as
//                                 zhanghu ' ' mima ' ' xingming ' ' shenfenzheng
//                                 ' ' yue "\r\n"      -- in file order
// The line end comes before an appended record so that a record can be added
// to a file of either form without first looking at how it ends.
//
// A file is damaged where its tokens stop making whole records whose fifth
// token is a decimal signed 32-bit integer, and where one record, from the
// first byte of its account number to the last of its balance, takes more than
// WalkLimits::max_record bytes (64 KiB; the program's own records take a few
// hundred), which no walk would hold in its fixed memory. The reader keeps the
// whole records before the damage; the store refuses to write such a file,
// because a rewrite would cut off or misalign everything after the damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/status.h"
#include "store/record_walk.h"
#include "store/yonghu.h"

namespace bank {

// The damage in words, for a line of the manner "line 3: <what>".
std::string describe(Damage::What what, const WalkLimits& limits = {});
// The line (counting from 1, by line feeds) that holds the byte at `offset`.
Status line_number_at(RandomAccessFile& file, std::uint64_t offset, std::uint64_t* line,
                      const WalkLimits& limits = {});

// The first record of `zhanghu` in `file`, or none. Reads no further than that
// record: what comes after it cannot change what it is. Where the file is
// damaged before it, *damage says where.
Status find_record(RandomAccessFile& file, std::string_view zhanghu, std::optional<yonghu>* out,
                   std::optional<Damage>* damage, const WalkLimits& limits = {});

// What a change needs to know of a file, from one walk through all of it.
class Survey;
Status survey(RandomAccessFile& file, std::string_view zhanghu, Survey* out,
              const WalkLimits& limits = {});

// Where a rewrite goes, in order.
class RewriteSink {
 public:
  virtual ~RewriteSink() = default;
  virtual Status write(std::string_view bytes) = 0;
  // Copies `length` bytes of the surveyed file, from `offset` on.
  virtual Status copy(std::uint64_t offset, std::uint64_t length) = 0;
};

// Writes the records of the surveyed `file` in the rewrite form, with the
// surveyed record replaced by `changed`, or left out when that is none; a
// `changed` record where none was found goes at the end. Runs of records that
// stand in the rewrite form are handed on as copies, the rest formatted. A
// `changed` record that check_record refuses is not written: the rewrite
// fails. REQUIRES: the file is as it was surveyed and not damaged.
Status write_rewrite(RandomAccessFile& file, const Survey& survey,
                     const std::optional<yonghu>& changed, RewriteSink& sink,
                     const WalkLimits& limits = {});

class Survey {
 public:
  std::optional<yonghu> record;  // the first record of the account
  std::optional<Damage> damage;
  std::uint64_t size = 0;  // the bytes walked: the whole file

 private:
  friend Status survey(RandomAccessFile&, std::string_view, Survey*, const WalkLimits&);
  friend Status write_rewrite(RandomAccessFile&, const Survey&, const std::optional<yonghu>&,
                              RewriteSink&, const WalkLimits&);
  // A run: consecutive records that stand, or do not stand, in the rewrite form.
  struct Run {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool in_rewrite_form = false;
  };
  // The rewrite's plan: where the record starts, and the file's records in runs.
  std::uint64_t record_start_ = 0;
  std::vector<Run> runs_;
};

// A new account in the append form; its balance is always 0.
std::string format_append(const yonghu& record);

// The bytes that `record` takes in either form, from the first byte of its
// account number to the last of its balance: what a walk holds it to.
std::size_t record_size(const yonghu& record);
// Fails where `record` is longer than the walks read (max_record): written,
// it would make the file damaged from then on.
Status check_record(const yonghu& record, const WalkLimits& limits = {});

}  // namespace bank
