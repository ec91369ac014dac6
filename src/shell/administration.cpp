// SPDX-License-Identifier: MIT
#include "shell/administration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/console.h"
#include "store/postgres/connection.h"
#include "store/postgres/schema.h"
#include "store/postgres/transfer.h"

namespace bank {
namespace {

// The file name that stands for standard input or output, as in other tools.
constexpr std::string_view kStandardStream = "-";

// Standard input as the user file of `--import -`: read once, in order, as
// the import reads a file.
class StandardInput final : public RandomAccessFile {
 public:
  Status read(std::uint64_t offset, char* buffer, std::size_t size, std::size_t* got) override {
    if (offset != read_) return Status::io_error("standard input: cannot be read again");
    ssize_t n;
    do n = ::read(STDIN_FILENO, buffer, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) return Status::io_error(std::string("standard input: ") + std::strerror(errno));
    *got = static_cast<std::size_t>(n);
    read_ += *got;
    return Status::ok();
  }

  // Its size where it is a file, else 0: it only tells how far the import has come.
  static std::uint64_t size() {
    struct stat st;
    if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
    return at >= 0 && at <= st.st_size ? static_cast<std::uint64_t>(st.st_size - at) : 0;
  }

 private:
  std::uint64_t read_ = 0;
};

// The bytes of `--export -` on standard output, as they come; a failed write
// fails the export, in the manner of the system's tools.
Status write_standard_output(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return Status::io_error(std::string("write error: ") + std::strerror(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::ok();
}

// The import's progress line, as a long change shows it: after a second, on a
// terminal's standard error, erased before the line that ends the import.
class ImportProgressLine {
 public:
  ImportProgressLine(Console& console, std::string name)
      : console_(console), name_(std::move(name)), started_(std::chrono::steady_clock::now()) {}

  void show(std::uint64_t read, std::uint64_t all, std::uint64_t records) {
    const auto now = std::chrono::steady_clock::now();
    if (now - started_ < std::chrono::seconds(1)) return;
    std::string text = "bank: importing " + name_ + ": ";
    if (all > 0) {
      text += std::to_string(std::min(read, all) * 100 / all) + "%";
    } else {
      // Of a pipe only the records sent are known; the count goes on
      // changing, so the line is written at most four times a second.
      if (now - shown_at_ < std::chrono::milliseconds(250)) return;
      text += std::to_string(records) + (records == 1 ? " record" : " records");
    }
    if (text == shown_) return;
    shown_ = text;
    shown_at_ = now;
    console_.show_progress(text);
  }

 private:
  Console& console_;
  const std::string name_;
  const std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point shown_at_;
  std::string shown_;
};

// What an import found to say besides its count: the records that repeat an
// account number of an earlier one, which can never log in.
std::string repeated_line(const std::string& name, const ImportResult& result) {
  const std::uint64_t n = result.repeated;
  std::string line = "bank: " + name + ": " + std::to_string(n) +
                     (n == 1 ? " record has the account number of an earlier one and can never "
                               "log in"
                             : " records have the account number of an earlier one and can "
                               "never log in");
  if (!result.repeated_lines.empty()) {
    line += result.repeated_lines.size() == 1 ? " (line " : " (lines ";
    for (std::size_t i = 0; i < result.repeated_lines.size(); ++i) {
      line += (i == 0 ? "" : ", ") + std::to_string(result.repeated_lines[i]);
    }
    if (n > result.repeated_lines.size()) {
      line += " and " + std::to_string(n - result.repeated_lines.size()) + " more";
    }
    line += ")";
  }
  return line + (n == 1 ? "; it is imported as it is" : "; they are imported as they are");
}

std::string counted(std::uint64_t records) {
  return std::to_string(records) + (records == 1 ? " record" : " records");
}

}  // namespace

int administer(const StoreChoice& choice, FileSystem& fs, Terminal& terminal) {
  // No deadline: loading ten million records takes a while, and an
  // administrator at the command line can interrupt it, which rolls it back.
  Connection db(Connection::Settings{*choice.conninfo, "UTF8", std::nullopt});
  Console console(terminal);
  const bool standard = choice.file == kStandardStream;
  const std::string name = standard ? "standard input" : choice.file;
  if (choice.action == StoreChoice::Action::import) {
    ImportProgressLine shown(console, name);
    const ImportProgress progress = [&](std::uint64_t read, std::uint64_t all,
                                        std::uint64_t records) { shown.show(read, all, records); };
    ImportResult result;
    Status s;
    if (standard) {
      StandardInput in;
      s = import_records(db, in, name, StandardInput::size(), &result, progress);
    } else {
      s = import_user_file(db, fs, choice.file, &result, progress);
    }
    if (!s.is_ok()) {
      console.print_error_line(prefix_lines("bank: ", s.message() + "; nothing imported"));
      return 1;
    }
    if (result.repeated > 0) console.print_error_line(repeated_line(name, result));
    console.print_error_line("bank: database: " + counted(result.records) + " imported from " +
                             name);
    return 0;
  }
  ExportResult result;
  Status s = standard ? export_to_stream(db, write_standard_output, &result)
                      : export_user_file(db, fs, choice.file, &result);
  const std::string target = standard ? "standard output" : choice.file;
  if (s.is_ok()) {
    console.print_error_line("bank: database: " + counted(result.records) + " exported to " +
                             target);
    return 0;
  }
  if (result.may_stand) {
    // As the file store says it of a change whose undo failed.
    console.print_error_line(prefix_lines("bank: ", s.message()));
    console.print_error_line("bank: " + target + ": the export may have been made nonetheless");
  } else {
    console.print_error_line(prefix_lines(
        "bank: ",
        s.message() + (result.wrote ? "; the export is incomplete" : "; nothing exported")));
  }
  return 1;
}

int initialize(const std::string& conninfo, Terminal& terminal) {
  Connection db(Connection::Settings{conninfo, "UTF8", std::nullopt});
  schema::Created created;
  Status s = schema::create(db, &created);
  std::string lines;
  if (!s.is_ok()) {
    lines = prefix_lines("bank: ", s.message() + "; nothing created") + "\n";
  } else if (created.table) {
    lines =
        "bank: database: tables yonghu and yonghu_commits created\n"
        "bank: database: the tellers need SELECT, INSERT, UPDATE, DELETE on yonghu and SELECT, "
        "INSERT, DELETE on yonghu_commits\n";
  } else {
    lines = "bank: database: table yonghu exists already; left as it is\n";
    if (created.commits) {
      lines +=
          "bank: database: table yonghu_commits created\n"
          "bank: database: the tellers need SELECT, INSERT, DELETE on yonghu_commits\n";
    }
  }
  terminal.write_error(lines);
  return s.is_ok() && (created.table || created.commits) ? 0 : 1;
}

}  // namespace bank
