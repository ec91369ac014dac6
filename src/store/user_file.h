// The user file "用户信息.txt": its records, the table read from it, and the
// pure functions that turn its bytes into a table and a table into bytes.
//
// Format. The file is a sequence of tokens separated by whitespace (space, tab,
// LF, VT, FF, CR); a token is a maximal run of other bytes. Every five tokens
// form one record: account number, password, holder's name, identity card
// number, balance. Line structure means nothing to the reader. The password
// token is a yescrypt hash ("$y$...") or, in files of older programs, the
// password in clear. The balance is a decimal signed 32-bit integer.
//
// Two writers leave two forms, and a file may mix them:
//   append form   (registration)  "\r\n" zhanghu ' ' mima ' ' xingming ' '
//                                 shenfenzheng " 0"   -- line end first, none after
//   rewrite form  (every other change) each record as
//                                 zhanghu ' ' mima ' ' xingming ' ' shenfenzheng
//                                 ' ' yue "\r\n"      -- in table order
// The line end comes before an appended record so that a record can be added
// to a file of either form without first looking at how it ends.
//
// A file is damaged when its tokens do not make whole records whose fifth
// token is a decimal signed 32-bit integer. The reader then keeps the whole
// records before the damage; the store refuses to write such a file, because
// a rewrite would cut off or misalign everything after the damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/large_memory.h"

namespace bank {

// One registered account. The text fields refer into the bytes the record was
// read from, or into text that the table holding it keeps (yonghubiao::keep).
struct yonghu {
  std::string_view zhanghu;       // account number
  std::string_view mima;          // password hash, or clear text from an older file
  std::string_view xingming;      // holder's name
  std::string_view shenfenzheng;  // identity card number
  std::int32_t yue = 0;           // balance
};

// The user table: every record of the user file, in file order. It owns the
// bytes its records' fields refer to, so it can be moved but not copied.
class yonghubiao {
 public:
  yonghubiao();
  yonghubiao(yonghubiao&&) noexcept;
  yonghubiao& operator=(yonghubiao&&) noexcept;
  ~yonghubiao();

  std::vector<yonghu, LargeAllocator<yonghu>> records;
  // True when the bytes it was read from were damaged: `records` then holds the
  // whole records before the damage.
  bool damaged = false;

  std::size_t size() const { return records.size(); }
  // Copies text into storage that lives as long as the table, for a field that
  // did not come from the file (a new record, a new password hash).
  std::string_view keep(std::string_view text);
  // The bytes the table was read from.
  std::string_view source() const;

 private:
  friend yonghubiao parse_user_file(FileBytes bytes);
  struct Storage;
  std::unique_ptr<Storage> storage_;
};

yonghubiao parse_user_file(FileBytes bytes);
yonghubiao parse_user_file(std::string_view bytes);

// The index of the first record whose account number equals `zhanghu` byte for
// byte, or nullopt.
std::optional<std::size_t> find(const yonghubiao& table, std::string_view zhanghu);

// Lookups that walk the bytes of a user file without building the table; they
// see the records that parse_user_file would read. Fields refer into `bytes`.
//
// The record that find gives in the table of `bytes`: what a screen needs.
std::optional<yonghu> find_record(std::string_view bytes, std::string_view zhanghu);
// That record, and what a change needs to know about the bytes besides.
struct Lookup {
  std::optional<yonghu> record;
  bool damaged = false;
  // The bytes are exactly the rewrite form of their records, as a file is
  // after every rewrite: a rewrite of one record then copies all the others.
  bool in_rewrite_form = false;
};
Lookup look_up(std::string_view bytes, std::string_view zhanghu);

// One record in the rewrite form, appended to *out.
void append_rewrite_line(std::string* out, const yonghu& record);

// Where a rewrite's bytes go, piece by piece, in order. False stops the rewrite.
using RewriteSink = std::function<bool(std::string_view piece)>;
// The whole table in the rewrite form, handed to `sink`. A line that the
// table's source already holds in place, as a file last written in the rewrite
// form holds every line that a change left alone, is handed on as a run of the
// source instead of being formatted. False when `sink` refused a piece.
bool rewrite(const yonghubiao& table, const RewriteSink& sink);
// The same for the table that parse_user_file would read from `bytes`, with
// the record that look_up found there replaced by `changed`, or left out when
// that is none; a `changed` record where none was found goes at the end.
// Builds no table.
bool rewrite(std::string_view bytes, const Lookup& found, const std::optional<yonghu>& changed,
             const RewriteSink& sink);
// The whole table in the rewrite form.
std::string format_rewrite(const yonghubiao& table);
// A new account in the append form; its balance is always 0.
std::string format_append(std::string_view zhanghu, std::string_view mima,
                          std::string_view xingming, std::string_view shenfenzheng);

}  // namespace bank
