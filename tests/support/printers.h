// SPDX-License-Identifier: MIT
// How GoogleTest prints the program's own types in a failure: by name, where
// it would otherwise print an enum as "4-byte object <06-00 00-00>" and a
// record as its bytes. Found by argument-dependent lookup, so they live in
// the types' own namespace; every test that compares these types includes
// this (the support headers do), so that all of a binary prints them alike.
#pragma once

#include <cstddef>
#include <iterator>
#include <ostream>
#include <string_view>

#include "access/credential.h"
#include "platform/console.h"
#include "platform/console_encoding.h"
#include "platform/file_system.h"
#include "platform/status.h"
#include "store/account_store.h"
#include "store/file/record_walk.h"
#include "store/file/tokens.h"
#include "store/file/user_file.h"
#include "store/yonghu.h"

namespace bank {

inline const char* name_of(Refusal refusal) {
  switch (refusal) {
    case Refusal::no_account:
      return "no_account";
    case Refusal::account_taken:
      return "account_taken";
    case Refusal::wrong_password:
      return "wrong_password";
    case Refusal::too_little:
      return "too_little";
    case Refusal::too_much:
      return "too_much";
  }
  return "?";
}
inline void PrintTo(Refusal refusal, std::ostream* out) { *out << "Refusal::" << name_of(refusal); }

inline void PrintTo(Edit::Kind kind, std::ostream* out) {
  const char* names[] = {"keep", "refuse", "replace", "remove", "append", "cannot_hash"};
  const auto i = static_cast<std::size_t>(kind);
  *out << "Edit::Kind::" << (i < std::size(names) ? names[i] : "?");
}

inline void PrintTo(Outcome::Kind kind, std::ostream* out) {
  const char* names[] = {"written", "unchanged",   "refused",      "cannot_hash",
                         "damaged", "open_failed", "write_failed", "may_stand"};
  const auto i = static_cast<std::size_t>(kind);
  *out << "Outcome::Kind::" << (i < std::size(names) ? names[i] : "?");
}

inline void PrintTo(Status::Code code, std::ostream* out) {
  const char* names[] = {"ok", "not_found", "exists", "io_error"};
  const auto i = static_cast<std::size_t>(code);
  *out << "Status::Code::" << (i < std::size(names) ? names[i] : "?");
}

inline void PrintTo(const Status& status, std::ostream* out) {
  PrintTo(status.code(), out);
  if (!status.message().empty()) *out << " \"" << status.message() << '"';
}

inline void PrintTo(Damage::What what, std::ostream* out) {
  const char* names[] = {"cut_short", "no_balance", "too_long"};
  const auto i = static_cast<std::size_t>(what);
  *out << "Damage::What::" << (i < std::size(names) ? names[i] : "?");
}

inline void PrintTo(Rewrite::Kind kind, std::ostream* out) {
  const char* names[] = {"nothing", "replace", "remove", "append"};
  const auto i = static_cast<std::size_t>(kind);
  *out << "Rewrite::Kind::" << (i < std::size(names) ? names[i] : "?");
}

inline void PrintTo(Verdict verdict, std::ostream* out) {
  const char* names[] = {"match", "mismatch", "failed"};
  const auto i = static_cast<std::size_t>(verdict);
  *out << "Verdict::" << (i < std::size(names) ? names[i] : "?");
}

inline void PrintTo(Hashing hashing, std::ostream* out) {
  const char* names[] = {"done", "zero_byte", "failed"};
  const auto i = static_cast<std::size_t>(hashing);
  *out << "Hashing::" << (i < std::size(names) ? names[i] : "?");
}

inline void PrintTo(Console::Token token, std::ostream* out) {
  *out << (token == Console::Token::ok ? "Token::ok" : "Token::too_long");
}

inline void PrintTo(FsOp op, std::ostream* out) { *out << "FsOp::" << fs_op_name(op); }

inline void PrintTo(Scanner scanner, std::ostream* out) {
  *out << "Scanner::" << scanner_name(scanner);
}

inline void PrintTo(ConsoleEncoding encoding, std::ostream* out) {
  *out << (encoding == ConsoleEncoding::gbk ? "ConsoleEncoding::gbk" : "ConsoleEncoding::utf8");
}

// A record as its five fields, quoted, every byte outside printable ASCII
// as an escape (a name in GBK, a NUL).
inline void PrintTo(const yonghu& record, std::ostream* out) {
  auto field = [out](std::string_view bytes) {
    *out << '"';
    for (char c : bytes) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x20 && u < 0x7F && c != '"' && c != '\\') {
        *out << c;
      } else {
        const char* hex = "0123456789ABCDEF";
        *out << "\\x" << hex[u >> 4] << hex[u & 0xF];
      }
    }
    *out << "\", ";
  };
  *out << "{";
  for (const std::string* f :
       {&record.zhanghu, &record.mima, &record.xingming, &record.shenfenzheng}) {
    field(*f);
  }
  *out << record.yue << "}";
}

}  // namespace bank
