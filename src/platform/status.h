// SPDX-License-Identifier: MIT
// The result of an operation that touches the world outside the process.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace bank {

class Status {
 public:
  enum class Code {
    ok,
    not_found,  // the file does not exist
    exists,     // a new file's name is taken
    io_error,
  };

  Status() = default;
  static Status ok() { return Status(); }
  // `what` is a line in the manner of the system's tools: "name: reason", or
  // several such lines.
  static Status not_found(std::string what) { return Status(Code::not_found, std::move(what)); }
  static Status exists(std::string what) { return Status(Code::exists, std::move(what)); }
  static Status io_error(std::string what) { return Status(Code::io_error, std::move(what)); }

  bool is_ok() const { return code_ == Code::ok; }
  bool is_not_found() const { return code_ == Code::not_found; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code_ = Code::ok;
  std::string message_;
};

// `message` with `prefix` before each of its lines: a cause may hold several
// (libpq's messages do), and each is printed as a line of the program's own.
inline std::string prefix_lines(std::string_view prefix, std::string_view message) {
  std::string out(prefix);
  for (char c : message) {
    out.push_back(c);
    if (c == '\n') out.append(prefix);
  }
  return out;
}

}  // namespace bank
