// SPDX-License-Identifier: MIT
// Every writing path of the dialogue, and the administrator's export of the
// database's table over the user file, cut by a power loss after each call it
// makes of the file seam. The paths run in-process on the file system in
// memory that keeps apart what has reached the disk and what has not
// (support/power_cut_file_system.h, whose model this proof rests on). Every
// state a cut may leave is booted and read by the program's own walks: it
// must hold the table before the change or the table after it, whole and with
// the file's owner; the table after once the screen has shown the change
// made, the table before once it has shown it failed. The program then runs
// again on that state and makes the change.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/file_dialogue.h"
#include "shell/menus.h"
#include "store/file/file_store.h"
#include "store/file/user_file.h"
#include "store/postgres/transfer.h"
#include "support/dialogue_fixture.h"
#include "support/faulty_file_system.h"
#include "support/figures.h"
#include "support/hashes.h"
#include "support/memory_walks.h"
#include "support/power_cut_file_system.h"
#include "support/reference_user_file.h"
#include "support/transcript.h"

namespace bank::testing {
namespace {

// With a directory part, so that the directory the store syncs is told apart
// from the working directory.
const std::string kPath = "home/用户信息.txt";
const std::string kTemporary = kPath + ".tmp";
const FileOwner kOwner{1000, 1000, 0640};
// Up to this many ways a cut can land, every state is checked; beyond it, a
// sample of this many.
constexpr std::size_t kAllStates = 1000;

// A small user file in both forms: eleven records in the rewrite form, then
// two in the append form. At 1.2 KB, the writes of its runs cross sector
// boundaries, where the model lets a write tear. 1001's password is `mima`.
std::string small_user_file(const std::string& mima) {
  std::string bytes = "1001 " + mima + " Zhang 110101 100\r\n";
  for (int n = 1003; n <= 1012; ++n) {
    const std::string z = std::to_string(n);
    bytes += z + " " + hashed("pw" + z) + " Name" + z + " 5" + z + " " + std::to_string(n - 1000) +
             "\r\n";
  }
  return bytes + "\r\n1002 " + hashed("pw2") + " Li 220202 0" + "\r\n1013 " + hashed("pw1013") +
         " Zhao 131313 0";
}

// `table` in the rewrite form, with each hash replaced by the password it
// verifies among those the paths use: tables written by two runs, whose
// hashes have other salts, compare equal where they hold the same.
std::string canonical(const yonghubiao& table) {
  static const std::vector<std::string> passwords = [] {
    std::vector<std::string> all = {"pw1", "pw2", "new2", "pw14"};
    for (int n = 1003; n <= 1013; ++n) all.push_back("pw" + std::to_string(n));
    return all;
  }();
  yonghubiao shown = table;
  for (yonghu& r : shown.records) {
    if (!is_hashed(r.mima)) continue;
    std::string mima = "<hash of ?>";
    for (const std::string& password : passwords) {
      if (is_hash_of(r.mima, password)) {
        mima = "<hash of " + password + ">";
        break;
      }
    }
    r.mima = mima;
  }
  return format_table(shown);
}

struct WritingPath {
  std::string name;
  std::optional<std::string> file;  // the user file before; none where there is none yet
  std::string input;                // the whole dialogue, ending at the main menu with 0
  std::string done;  // the output by which the change has been shown made, or has returned
  // In place of the dialogue, the administrator's command, which gives its
  // line on standard error as what the path shows.
  std::function<std::string(FileSystem& fs)> command = {};
};

// The administrator's export of a table (here the rows of `table`, as the
// database would hand them on) to the user file, and its line.
std::function<std::string(FileSystem&)> export_of(const yonghubiao& table) {
  return [table](FileSystem& fs) {
    const TableRows rows = [&](const RowVisitor& visit) {
      for (std::size_t i = 0; i < table.records.size(); ++i) {
        Status s = visit(static_cast<std::int64_t>(i + 1), table.records[i]);
        if (!s.is_ok()) return s;
      }
      return Status::ok();
    };
    ExportResult result;
    Status s = export_rows(rows, fs, kPath, &result);
    if (s.is_ok())
      return "bank: database: " + std::to_string(result.records) + " records exported\n";
    return "bank: " + s.message() +
           (result.may_stand ? "; the export may have been made nonetheless\n"
                             : "; nothing exported\n");
  };
}

void PrintTo(const WritingPath& path, std::ostream* out) { *out << path.name; }

std::vector<WritingPath> writing_paths() {
  const std::string registration = "2\n1014\npw14\nWang\n141414\n0\n0\n";
  const std::string change_requests = "请输入银行账户:\n请输入原密码:\n请输入新密码:\n";
  const std::string file = small_user_file(hashed("pw1"));
  yonghubiao exported = read_table(file);
  exported.records.front().yue = 150;
  exported.records.push_back({"1014", hashed("pw14"), "Wang", "141414", 0});
  return {
      {"registration", file, registration, kMainMenu + kRegistrationRequests + "注册成功!\n"},
      {"deposit", file, login("1001", "pw1") + "2\n50\n0\n0\n",
       logged_in() + "请输入存款金额：150\n"},
      // The withdrawal shows nothing: the function menu after it is its end.
      {"withdrawal", file, login("1001", "pw1") + "3\n30\n0\n0\n", logged_in() + kFunctionMenu},
      {"password_change", file, login("1001", "pw1") + "5\n1002\npw2\nnew2\n0\n0\n0\n",
       logged_in() + change_requests + "修改成功!\n"},
      // Neither does the deletion.
      {"deletion", file, login("1001", "pw1") + "6\n1002\npw2\n0\n0\n",
       logged_in() + "\n\n输入要删除的账户:" + kAskPassword + kFunctionMenu},
      // The upgrade is silent: the function menu comes once it has returned.
      {"legacy_upgrade", small_user_file("pw1"), login("1001", "pw1") + "0\n0\n", logged_in()},
      // The lock creates the file, and the new version is renamed over it.
      {"first_registration", std::nullopt, registration,
       kMainMenu + kLoadFailed + kRegistrationRequests + "注册成功!\n"},
      // The export of a table that differs from the file in a balance and a
      // record, over the file; and where there is none yet, which the lock creates.
      {"export", file, "", "bank: database: 14 records exported\n", export_of(exported)},
      {"first_export", std::nullopt, "", "bank: database: 14 records exported\n",
       export_of(exported)},
  };
}

DiskState booted_disk(const std::optional<std::string>& file) {
  if (!file) return {};
  return {{kPath, {*file, kOwner}}};
}

// A machine booted on `disk`, set up as every run of a path is.
struct Machine {
  explicit Machine(const DiskState& disk) : fs(disk) { fs.set_new_file_owner(kOwner); }
  PowerCutFileSystem fs;
};

// One run of a path, recorded, with what it had shown at each cut.
struct Recorded {
  Dialogue dialogue;
  // visible[k]: how much of the output may have been shown before a cut
  // after call k of the power-cut file system's log, that is, what had been
  // written when the next call was made (all of it after the last call).
  std::vector<std::size_t> visible;
};

Recorded run_path(PowerCutFileSystem& model, FileSystem& fs, const WritingPath& path) {
  std::vector<std::size_t> at_call;  // the output written when each call was made
  if (path.command) {
    // The command's line comes once it has done.
    model.after_each_call([&] { at_call.push_back(0); });
    const std::string line = path.command(fs);
    model.after_each_call(nullptr);
    at_call.push_back(line.size());
    return {{line, line, 0, ""}, at_call};
  }
  ScriptedTerminal terminal(path.input);
  model.after_each_call([&] { at_call.push_back(terminal.output().size()); });
  int status;
  {
    Console console(terminal);
    status = run_bank(console, fs, kPath);
  }
  model.after_each_call(nullptr);
  // A cut after call k comes before call k + 1 is made.
  at_call.push_back(terminal.output().size());
  return {{terminal.output(), terminal.log(), status, terminal.errors()}, at_call};
}

// Whether `shown` shows a change failed: its screen's message.
bool shows_failure(std::string_view shown) {
  for (std::string_view message :
       {"文件打开错误!\n", "文件无法关闭!\n", "\n\n打开文件失败\n\n", "; nothing exported\n"}) {
    if (shown.find(message) != std::string_view::npos) return true;
  }
  return false;
}

std::string line_of(const std::optional<yonghu>& record) {
  return record ? format_line(*record) : "none";
}

std::string describe(const DiskState& disk) {
  std::string out;
  for (const auto& [name, file] : disk) {
    out += name + " (" + std::to_string(file.bytes.size()) + " bytes): " + mask_hashes(file.bytes) +
           "\n";
  }
  return out.empty() ? "no files\n" : out;
}

// The checks of one crash state, against the tables before and after the
// change. The reads and the run after a reboot depend on the state alone, so
// each state is read and run on once, however many cuts leave it. Without
// `run_again`, the run checked is not the one that gave the table after: the
// hashes it made have other salts, and tables are compared by canonical().
class StateChecker {
 public:
  StateChecker(const WritingPath& path, const DiskState& before, const DiskState& after,
               const std::string& unarmed_output, bool run_again)
      : path_(path),
        before_(table_of(before)),
        after_(table_of(after)),
        after_disk_(after),
        unarmed_output_(unarmed_output),
        run_again_(run_again) {
    for (const yonghubiao* table : {&before_, &after_}) {
      for (const yonghu& r : table->records) accounts_.insert(r.zhanghu);
    }
  }

  // `made`: the change had been shown made before the cut; `failed`: shown
  // failed.
  void check(const DiskState& disk, bool made, bool failed) {
    ++checked_;
    SCOPED_TRACE("the state:\n" + describe(disk));
    auto it = disk.find(kPath);
    if (it == disk.end()) {
      ASSERT_FALSE(path_.file) << "the user file is gone";
    } else {
      EXPECT_EQ(it->second.owner, kOwner) << "the user file lost its owner or mode";
    }
    const yonghubiao table = table_of(disk);
    ASSERT_FALSE(table.damaged);
    const bool is_before = same(table, before_);
    const bool is_after = same(table, after_);
    ASSERT_TRUE(is_before || is_after) << "neither the table before nor the one after";
    if (made) {
      EXPECT_TRUE(is_after) << "a change shown made is lost";
    }
    if (failed) {
      EXPECT_TRUE(is_before) << "a change shown failed was made";
    }
    if (!seen_.insert(disk).second) return;
    expect_program_reads(disk, table);
    if (run_again_) expect_next_run_makes_the_change(disk, is_before);
  }

  std::size_t checked() const { return checked_; }
  std::size_t distinct() const { return seen_.size(); }

 private:
  bool same(const yonghubiao& a, const yonghubiao& b) const {
    if (run_again_) return a.records == b.records;
    return canonical(a) == canonical(b);
  }

  static yonghubiao table_of(const DiskState& disk) {
    auto it = disk.find(kPath);
    return read_table(it == disk.end() ? "" : it->second.bytes);
  }

  // The store's own walks, on a machine booted on the state, find what the
  // reference model reads there.
  void expect_program_reads(const DiskState& disk, const yonghubiao& table) {
    PowerCutFileSystem booted(disk);
    FileStore store(booted, kPath);
    for (const std::string& zhanghu : accounts_) {
      Lookup lookup = store.find(zhanghu);
      EXPECT_TRUE(lookup.status.is_ok());
      EXPECT_EQ(line_of(lookup.record), line_of(first_record(table, zhanghu)));
    }
    std::unique_ptr<ReadableFile> file;
    if (!booted.open_for_reading(kPath, &file).is_ok()) return;
    // The change's pass, writing the record as it is.
    CollectingSink sink(disk.at(kPath).bytes);
    PassResult pass;
    std::optional<yonghu> seen;
    const Decide as_it_is = [&](const std::optional<yonghu>& r) {
      seen = r;
      return r ? Rewrite{Rewrite::Kind::replace, *r} : Rewrite{};
    };
    ASSERT_TRUE(rewrite(*file, "1001", as_it_is, sink, &pass).is_ok());
    EXPECT_FALSE(pass.damage);
    EXPECT_EQ(pass.wrote, seen.has_value());
    EXPECT_EQ(line_of(seen), line_of(first_record(table, "1001")));
  }

  // Rebooted on the state, the path runs again to its end and makes its
  // change, durably: on a state before the change as the first run did, on
  // a state after it as on the clean file after it.
  void expect_next_run_makes_the_change(const DiskState& disk, bool is_before) {
    Machine machine(disk);
    Recorded again = run_path(machine.fs, machine.fs, path_);
    EXPECT_EQ(again.dialogue.status, 0);
    const DiskState now = machine.fs.volume().current();
    ASSERT_EQ(now.count(kPath), 1u);
    EXPECT_EQ(machine.fs.volume().durable().at(kPath), now.at(kPath))
        << "the run after the reboot left its change undurable";
    if (is_before) {
      EXPECT_EQ(canonical(read_table(now.at(kPath).bytes)), canonical(after_));
      // A file that the lock created and a cut left empty is found, where
      // none was at first: registration's first read says nothing then.
      if (disk.count(kPath) == (path_.file ? 1u : 0u)) {
        EXPECT_EQ(again.dialogue.output, unarmed_output_);
      }
      return;
    }
    if (!after_run_) {
      Machine clean(after_disk_);
      Recorded run = run_path(clean.fs, clean.fs, path_);
      after_run_ = {run.dialogue.output, clean.fs.volume().current().at(kPath).bytes};
    }
    EXPECT_EQ(again.dialogue.output, after_run_->first);
    EXPECT_EQ(canonical(read_table(now.at(kPath).bytes)),
              canonical(read_table(after_run_->second)));
  }

  const WritingPath& path_;
  const yonghubiao before_;
  const yonghubiao after_;
  const DiskState after_disk_;
  const std::string unarmed_output_;
  const bool run_again_;
  std::set<std::string> accounts_;
  std::set<DiskState> seen_;
  std::size_t checked_ = 0;
  std::optional<std::pair<std::string, std::string>> after_run_;  // output, file
};

// What the cuts of one run came to.
struct Cuts {
  std::size_t cuts = 0;
  std::size_t sampled = 0;  // cuts with more ways than kAllStates
  std::uint64_t most_ways = 0;
  std::size_t made = 0;    // cuts after the change was shown made
  std::size_t failed = 0;  // cuts after it was shown failed
};

// Checks the cuts of one recorded run: after each call that can change what
// the disk holds, every state it may be found in (or a sample, where there
// are many). `done` is the output by which the run has shown its change made;
// none where the run did not make it (a failed upgrade at login shows the
// same output as a good one).
Cuts check_cuts(const PowerCutFileSystem& fs, const Recorded& run,
                const std::optional<std::string>& done, StateChecker& checker) {
  Cuts cuts;
  for (std::size_t k = 1; k <= fs.log().size(); ++k) {
    if (!can_change_disk(fs.log()[k - 1].op)) continue;
    const std::string_view shown = std::string_view(run.dialogue.output).substr(0, run.visible[k]);
    const bool made = done && shown.substr(0, done->size()) == *done;
    const bool failed = shows_failure(shown);
    const Volume& volume = fs.volume_after(k);
    ++cuts.cuts;
    cuts.sampled += volume.ways() > kAllStates;
    cuts.most_ways = std::max(cuts.most_ways, volume.ways());
    cuts.made += made;
    cuts.failed += failed;
    SCOPED_TRACE(::testing::Message()
                 << "cut after call " << k << " of " << fs.log().size() << " ("
                 << fs_op_name(fs.log()[k - 1].op) << " " << fs.log()[k - 1].path << ")");
    for (const DiskState& disk : volume.crash_states(kAllStates, k)) {
      checker.check(disk, made, failed);
      if (::testing::Test::HasFatalFailure()) return cuts;
    }
  }
  return cuts;
}

class PowerCut : public ::testing::TestWithParam<WritingPath> {};

TEST_P(PowerCut, EveryCutLeavesTheTableBeforeOrAfterAndTheNextRunMakesTheChange) {
  const WritingPath& path = GetParam();
  auto start = std::chrono::steady_clock::now();
  const DiskState before = booted_disk(path.file);
  Machine machine(before);
  Recorded run = run_path(machine.fs, machine.fs, path);
  ASSERT_EQ(run.dialogue.status, 0);
  ASSERT_EQ(run.dialogue.output.substr(0, path.done.size()), path.done);
  const DiskState after = machine.fs.volume().current();
  ASSERT_EQ(after.count(kPath), 1u);
  ASSERT_EQ(after.count(kTemporary), 0u);
  ASSERT_NE(read_table(after.at(kPath).bytes).records, read_table(path.file.value_or("")).records)
      << "the path changes nothing";
  ASSERT_EQ(machine.fs.volume().durable(), after) << "the change is not durable at the end";

  StateChecker checker(path, before, after, run.dialogue.output, /*run_again=*/true);
  Cuts cuts = check_cuts(machine.fs, run, path.done, checker);
  EXPECT_GT(cuts.made, 0u);
  const std::string which =
      cuts.sampled == 0 ? "all their crash states"
                        : "their crash states (" + std::to_string(cuts.sampled) + " cuts sampled)";
  report_figure("power cut, " + path.name + ": " + std::to_string(cuts.cuts) +
                " cut points (each call of its " + std::to_string(machine.fs.log().size()) +
                " that can change the disk) x " + which + " = " +
                std::to_string(checker.checked()) + " states checked (" +
                std::to_string(checker.distinct()) + " distinct, each rebooted and run again; " +
                "a cut lands in at most " + std::to_string(cuts.most_ways) +
                " ways), nothing lost (" + seconds_since(start) + ")");
}

// A failure of one step, and then a cut after any call: once a screen has
// shown the change failed, no state holds it, and at the end of the run the
// disk holds what the file holds.
TEST_P(PowerCut, EveryFailedStepThenEveryCutLeavesNoChangeShownFailed) {
  const WritingPath& path = GetParam();
  auto start = std::chrono::steady_clock::now();
  const DiskState before = booted_disk(path.file);
  std::vector<FsOp> calls;
  std::vector<bool> under_lock;
  DiskState after;
  std::string unarmed_output;
  {
    Machine machine(before);
    FaultyFileSystem faulty(machine.fs);
    Recorded run = run_path(machine.fs, faulty, path);
    calls = faulty.log();
    under_lock = faulty.under_lock();
    after = machine.fs.volume().current();
    unarmed_output = run.dialogue.output;
  }
  std::size_t failures = 0, cut_points = 0, states = 0, unmade = 0, shown_failed = 0;
  std::map<FsOp, int> nth_of;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const FsOp op = calls[i];
    const int nth = ++nth_of[op];
    // A screen's own reads only change what the screen sees.
    if (!under_lock[i] && (op == FsOp::open_read || op == FsOp::read || op == FsOp::close_read)) {
      continue;
    }
    SCOPED_TRACE(path.name + ": " + fs_op_name(op) + " #" + std::to_string(nth) + " failed");
    Machine machine(before);
    FaultyFileSystem faulty(machine.fs);
    faulty.fail(op, nth);
    Recorded run = run_path(machine.fs, faulty, path);
    ASSERT_TRUE(faulty.failed());
    EXPECT_EQ(run.dialogue.status, 0);
    ++failures;
    const DiskState now = machine.fs.volume().current();
    const yonghubiao held = read_table(now.count(kPath) ? now.at(kPath).bytes : "");
    const bool made = canonical(held) == canonical(read_table(after.at(kPath).bytes));
    StateChecker checker(path, before, after, unarmed_output, /*run_again=*/false);
    Cuts cuts =
        check_cuts(machine.fs, run, made ? std::optional(path.done) : std::nullopt, checker);
    if (HasFatalFailure()) return;
    cut_points += cuts.cuts;
    states += checker.checked();
    unmade += !made;
    shown_failed += cuts.failed > 0;
    // What the file holds now is what the disk holds, whatever the next cut.
    for (const DiskState& disk : machine.fs.volume().crash_states(kAllStates)) {
      SCOPED_TRACE("after the run, the state:\n" + describe(disk));
      EXPECT_EQ(format_table(read_table(disk.count(kPath) ? disk.at(kPath).bytes : "")),
                format_table(held))
          << "the disk may lose what the file holds";
    }
  }
  EXPECT_GT(unmade, 0u);
  report_figure("power cut after a failed step, " + path.name + ": " + std::to_string(failures) +
                " failure points (" + std::to_string(unmade) + " left the change unmade, " +
                std::to_string(shown_failed) + " of them shown failed), " +
                std::to_string(cut_points) + " cut points, " + std::to_string(states) +
                " states checked, nothing lost (" + seconds_since(start) + ")");
}

INSTANTIATE_TEST_SUITE_P(WritingPaths, PowerCut, ::testing::ValuesIn(writing_paths()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace bank::testing
