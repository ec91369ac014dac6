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
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bank {

// One registered account. The text fields refer into the table that holds the
// record (see yonghubiao::keep).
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

  std::deque<yonghu> records;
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
  friend yonghubiao parse_user_file(std::string bytes);
  struct Storage;
  std::unique_ptr<Storage> storage_;
};

yonghubiao parse_user_file(std::string bytes);

// The index of the first record whose account number equals `zhanghu` byte for
// byte, or nullopt.
std::optional<std::size_t> find(const yonghubiao& table, std::string_view zhanghu);

// One record in the rewrite form, appended to *out.
void append_rewrite_line(std::string* out, const yonghu& record);
// The whole table in the rewrite form.
std::string format_rewrite(const yonghubiao& table);
// A new account in the append form; its balance is always 0.
std::string format_append(std::string_view zhanghu, std::string_view mima,
                          std::string_view xingming, std::string_view shenfenzheng);

}  // namespace bank
