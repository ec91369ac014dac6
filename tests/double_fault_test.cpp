// SPDX-License-Identifier: MIT
// Two failures in one run: the first at any step of a writing path, the
// second at any later call, among them every step of the undo (the removal
// of the new version after a failed step; each step of putting the old bytes
// back after a failed directory fsync), and a third at the removal that undoes
// a failed undo. Whatever they leave, the file, and the disk after a power cut
// (the file system in memory that can lose power), hold a whole table, the one
// before the change or the one after it, and the dialogue ends with status 0.
// Where the screen says the change failed while it may stand, a second line
// on standard error says so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/file_dialogue.h"
#include "shell/menus.h"
#include "support/dialogue_fixture.h"
#include "support/faulty_file_system.h"
#include "support/figures.h"
#include "support/hashes.h"
#include "support/power_cut_file_system.h"
#include "support/reference_user_file.h"
#include "support/transcript.h"

namespace bank::testing {
namespace {

const std::string kMayStand = ": the change may have been made nonetheless";

std::string two_accounts(const std::string& mima) {
  return "1001 " + mima + " Zhang 110101 100\r\n1002 " + hashed("pw2") + " Li 220202 -5\r\n";
}

// `table` in the rewrite form, with each hash replaced by the password it
// verifies: runs whose hashes have other salts write the same table.
std::string canonical(const yonghubiao& table) {
  yonghubiao shown = table;
  for (yonghu& r : shown.records) {
    if (!is_hashed(r.mima)) continue;
    std::string mima = "<hash of ?>";
    for (const char* password : {"pw1", "pw2", "pw3", "new2"}) {
      if (is_hash_of(r.mima, password)) mima = std::string("<hash of ") + password + ">";
    }
    r.mima = mima;
  }
  return format_table(shown);
}

struct WritingPath {
  std::string name;
  std::string file;   // the user file before
  std::string input;  // the whole dialogue, ending at the main menu with 0
  // The output up to what the screen says of the change, and what it says
  // when the change was made; the upgrade at login says nothing either way.
  std::string before_change;
  std::optional<std::string> made;
  // Whether the screen says so when a change reported as failed may stand
  // nonetheless; the upgrade at login says nothing either way.
  bool says_it_may_stand = true;
  // What a killed run left beside the file, where it left anything.
  std::optional<std::string> leftover = std::nullopt;
};

void PrintTo(const WritingPath& path, std::ostream* out) { *out << path.name; }

std::vector<WritingPath> writing_paths() {
  const std::string file = two_accounts(hashed("pw1"));
  std::vector<WritingPath> paths = {
      {"registration", file, "2\n1003\npw3\nWang\n330303\n0\n0\n",
       kMainMenu + kRegistrationRequests, "注册成功!\n"},
      {"deposit", file, login("1001", "pw1") + "2\n50\n0\n0\n", logged_in() + "请输入存款金额：",
       "150\n"},
      {"withdrawal", file, login("1001", "pw1") + "3\n30\n0\n0\n", logged_in(), kFunctionMenu},
      {"password_change", file, login("1001", "pw1") + "5\n1002\npw2\nnew2\n0\n0\n0\n",
       logged_in() + "请输入银行账户:\n请输入原密码:\n请输入新密码:\n", "修改成功!\n"},
      {"deletion", file, login("1001", "pw1") + "6\n1002\npw2\n0\n0\n",
       logged_in() + "\n\n输入要删除的账户:" + kAskPassword, kFunctionMenu},
      {"legacy_upgrade", two_accounts("pw1"), login("1001", "pw1") + "0\n0\n", logged_in(),
       std::nullopt, false},
  };
  // Beside a half-written new version: it is removed before the new one is
  // made, and where that fails, the create that finds it removes it again.
  WritingPath beside = paths[1];
  beside.name += "_beside_a_leftover_new_version";
  beside.leftover = "1001 $y$j9T$half";
  paths.push_back(beside);
  return paths;
}

// ---- Every pair of failures, on the file system that can lose power.

const std::string kPath = "home/用户信息.txt";
const FileOwner kOwner{1000, 1000, 0640};

// The failures of one run: the nth call of each step.
using Faults = std::vector<std::pair<FsOp, int>>;

std::string describe(const Faults& faults) {
  std::string out;
  for (const auto& [op, nth] : faults) {
    out += (out.empty() ? "" : " + ") + std::string(fs_op_name(op)) + " #" + std::to_string(nth);
  }
  return out;
}

struct FaultedRun {
  Dialogue dialogue;
  std::vector<FsOp> log;
  std::vector<bool> under_lock;
  int fired = 0;
  DiskState now;                 // what the files hold
  std::vector<DiskState> disks;  // what the disk may hold after a power cut
  Dialogue again;                // the path run once more, with nothing failing
  std::string table_again;       // and the table it leaves, canonical()
};

FaultedRun run_with(const WritingPath& path, const Faults& faults) {
  DiskState disk{{kPath, {path.file, kOwner}}};
  if (path.leftover) disk[kPath + ".tmp"] = {*path.leftover, kOwner};
  PowerCutFileSystem model(disk);
  model.set_new_file_owner(kOwner);
  FaultyFileSystem fs(model);
  for (std::size_t i = 0; i < faults.size(); ++i) {
    if (i == 0) {
      fs.fail(faults[i].first, faults[i].second);
    } else {
      fs.also_fail(faults[i].first, faults[i].second);
    }
  }
  FaultedRun run;
  run.dialogue = run_dialogue(path.input, fs, kPath);
  run.log = fs.log();
  run.under_lock = fs.under_lock();
  run.fired = fs.failures();
  run.now = model.volume().current();
  run.disks = model.volume().crash_states(1000);
  fs.disarm();
  run.again = run_dialogue(path.input, fs, kPath);
  run.table_again = canonical(read_table(model.volume().current().at(kPath).bytes));
  return run;
}

// The failure of call `i` of `log`: the how-manieth call of its step it is.
std::pair<FsOp, int> fault_at(const std::vector<FsOp>& log, std::size_t i) {
  int nth = 0;
  for (std::size_t k = 0; k <= i; ++k) nth += log[k] == log[i];
  return {log[i], nth};
}

bool is_plain_read(FsOp op) {
  return op == FsOp::open_read || op == FsOp::read || op == FsOp::close_read;
}

class DoubleFault : public ::testing::TestWithParam<WritingPath> {};

TEST_P(DoubleFault, EveryPairOfFailuresLeavesAWholeTableAndSaysWhenTheChangeMayStand) {
  const WritingPath& path = GetParam();
  auto start = std::chrono::steady_clock::now();
  const FaultedRun unarmed = run_with(path, {});
  const std::string before = canonical(read_table(path.file));
  const std::string after = canonical(read_table(unarmed.now.at(kPath).bytes));
  ASSERT_NE(before, after) << "the path changes nothing";

  // Every run to check: each failure point of the change, as the fault
  // injection test finds them, with every later call of its run; and where
  // that second failure is undone by a removal, that removal failing too.
  std::vector<Faults> runs;
  for (std::size_t i = 0; i < unarmed.log.size(); ++i) {
    if (!unarmed.under_lock[i] && is_plain_read(unarmed.log[i])) continue;
    const Faults first = {fault_at(unarmed.log, i)};
    const FaultedRun once = run_with(path, first);
    for (std::size_t j = i + 1; j < once.log.size(); ++j) {
      Faults pair = first;
      pair.push_back(fault_at(once.log, j));
      runs.push_back(pair);
      const FaultedRun twice = run_with(path, pair);
      for (std::size_t k = j + 1; k < twice.log.size(); ++k) {
        if (twice.log[k] != FsOp::remove) continue;
        Faults triple = pair;
        triple.push_back(fault_at(twice.log, k));
        runs.push_back(triple);
      }
    }
  }

  std::size_t pairs = 0, triples = 0, states = 0, said_may_stand = 0, unsaid = 0;
  for (const Faults& faults : runs) {
    SCOPED_TRACE(path.name + ": " + describe(faults) + " failed");
    const FaultedRun run = run_with(path, faults);
    ASSERT_EQ(run.fired, static_cast<int>(faults.size()));
    (faults.size() == 2 ? pairs : triples) += 1;
    EXPECT_EQ(run.dialogue.status, 0);

    // Never a damaged file, never a lost account, never a mix: the file now,
    // and the disk however a power cut finds it, hold one of the two tables.
    bool may_be_before = false, may_be_after = false;
    std::vector<DiskState> seen = run.disks;
    seen.insert(seen.begin(), run.now);
    for (const DiskState& disk : seen) {
      ++states;
      ASSERT_EQ(disk.count(kPath), 1u) << "the user file is gone";
      EXPECT_EQ(disk.at(kPath).owner, kOwner);
      const yonghubiao table = read_table(disk.at(kPath).bytes);
      ASSERT_FALSE(table.damaged) << mask_hashes(disk.at(kPath).bytes);
      const std::string held = canonical(table);
      ASSERT_TRUE(held == before || held == after) << held;
      may_be_before = may_be_before || held == before;
      may_be_after = may_be_after || held == after;
    }

    // The next run, with nothing failing, makes the change where it is not
    // made, just as a first run does.
    EXPECT_EQ(run.again.status, 0);
    if (canonical(read_table(run.now.at(kPath).bytes)) == before) {
      EXPECT_EQ(run.again.output, unarmed.dialogue.output);
      EXPECT_EQ(run.table_again, after);
    }

    // What the screen says agrees with what the file and the disk may hold.
    if (!path.made) continue;
    const std::string& output = run.dialogue.output;
    const bool said_made = output.rfind(path.before_change + *path.made, 0) == 0;
    bool said_failed = false;
    for (const char* message : {"文件打开错误!\n", "文件无法关闭!\n", "\n\n打开文件失败\n\n"}) {
      said_failed = said_failed || output.rfind(path.before_change + message, 0) == 0;
    }
    const bool marked = run.dialogue.errors.find(kPath + kMayStand) != std::string::npos;
    said_may_stand += marked;
    if (said_made) {
      EXPECT_FALSE(may_be_before) << "a change said made may be lost";
    }
    if (marked) {
      EXPECT_TRUE(said_failed);
      EXPECT_TRUE(may_be_after) << "said that a change may stand where none can";
    }
    if (said_failed && !marked && may_be_after) {
      EXPECT_FALSE(path.says_it_may_stand)
          << "said failed, and not that it may stand, where it may:\n"
          << run.dialogue.errors;
      ++unsaid;
    }
  }
  report_figure("double fault, " + path.name + ": " + std::to_string(pairs) + " pairs and " +
                std::to_string(triples) + " triples of failures, " + std::to_string(states) +
                " states of the file and the disk after them, nothing damaged or lost; " +
                std::to_string(said_may_stand) + " said the change may stand" +
                (unsaid > 0 ? ", " + std::to_string(unsaid) +
                                  " left it standing where the screen said only that it failed"
                            : "") +
                " (" + seconds_since(start) + ")");
}

INSTANTIATE_TEST_SUITE_P(WritingPaths, DoubleFault, ::testing::ValuesIn(writing_paths()),
                         [](const auto& info) { return info.param.name; });

// ---- The failures of the undo one by one, on the real file system: what the
// file holds and what the program says, exactly.

struct UndoCase {
  std::string what;
  // The steps that fail: the first at its first call, each later one at its
  // first call after the failure before it.
  std::vector<FsOp> steps;
  bool holds_change;      // the file holds the table after the change
  bool leaves_temporary;  // the new version stays beside it, never read
  bool may_stand;         // the program says the change may have been made
  // The first step fails at its first call once the new version is created,
  // not at its first call of the run.
  bool in_new_version = false;
};

class UndoFailure : public DialogueTest {
 protected:
  void reset(const WritingPath& path) {
    std::filesystem::remove(dir.user_file() + ".tmp");
    given_file(path.file);
  }
  void arm(const Faults& faults) {
    for (std::size_t i = 0; i < faults.size(); ++i) {
      if (i == 0) {
        fs.fail(faults[i].first, faults[i].second);
      } else {
        fs.also_fail(faults[i].first, faults[i].second);
      }
    }
  }
  // The failures of `steps`, found in the logs of the runs that fail the
  // steps before each; fewer where a step is not called.
  Faults faults_of(const WritingPath& path, const std::vector<FsOp>& steps, bool in_new_version) {
    Faults faults;
    for (FsOp op : steps) {
      reset(path);
      fs.clear_log();
      arm(faults);
      run(path.input);
      fs.disarm();
      const std::vector<FsOp> log = fs.log();
      std::size_t from = 0;
      if (!faults.empty()) {
        while (from < log.size() && fault_at(log, from) != faults.back()) ++from;
        ++from;
      } else if (in_new_version) {
        while (from < log.size() && log[from] != FsOp::create_temp) ++from;
      }
      while (from < log.size() && log[from] != op) ++from;
      if (from == log.size()) return faults;
      faults.push_back(fault_at(log, from));
    }
    return faults;
  }
};

TEST_F(UndoFailure, EachFailedStepOfTheUndoLeavesAWholeFileAndTheProgramSaysWhatItMayHold) {
  const std::vector<WritingPath> paths = writing_paths();
  const WritingPath& deposit = paths[1];
  const WritingPath& deletion = paths[4];
  ASSERT_EQ(deposit.name, "deposit");
  ASSERT_EQ(deletion.name, "deletion");
  using enum FsOp;
  const UndoCase cases[] = {
      // A failed step of the new version, and its removal.
      {"write, then the removal of the new version", {write, remove}, false, true, false},
      {"a read of the old file for the new version, then the removal",
       {read, remove},
       false,
       true,
       false,
       true},
      {"fsync, then the removal", {sync, remove}, false, true, false},
      {"rename, then the removal", {rename, remove}, false, true, false},
      // The directory fsync after the rename, and each step of putting the
      // old bytes back.
      {"directory fsync alone", {sync_dir}, false, false, false},
      {"directory fsync, then the old bytes' create", {sync_dir, create_temp}, true, false, true},
      {"directory fsync, then their read", {sync_dir, read}, true, false, true},
      {"directory fsync, then their write", {sync_dir, write}, true, false, true},
      {"directory fsync, then their owner", {sync_dir, set_owner}, true, false, true},
      {"directory fsync, then their fsync", {sync_dir, sync}, true, false, true},
      {"directory fsync, then their close", {sync_dir, close}, true, false, true},
      {"directory fsync, then their rename", {sync_dir, rename}, true, false, true},
      // The old bytes are back in the file, but the disk may hold either.
      {"directory fsync, then the directory fsync after theirs",
       {sync_dir, sync_dir},
       false,
       false,
       true},
      {"directory fsync, then their fsync, then their removal",
       {sync_dir, sync, remove},
       true,
       true,
       true},
  };
  for (const WritingPath* path : {&deposit, &deletion}) {
    reset(*path);
    run(path->input);
    const std::string after = mask_hashes(file());
    for (const UndoCase& c : cases) {
      const std::string where = path->name + ": " + c.what;
      SCOPED_TRACE(where);
      const Faults faults = faults_of(*path, c.steps, c.in_new_version);
      ASSERT_EQ(faults.size(), c.steps.size());
      reset(*path);
      arm(faults);
      Dialogue failed = run(path->input);
      fs.disarm();
      ASSERT_TRUE(fs.failed()) << describe(faults);
      EXPECT_EQ(failed.status, 0);

      EXPECT_EQ(mask_hashes(file()), c.holds_change ? after : mask_hashes(path->file));
      std::vector<std::string> entries = {"用户信息.txt"};
      if (c.leaves_temporary) entries.push_back("用户信息.txt.tmp");
      EXPECT_EQ(dir.entries(), entries);

      const std::string cause =
          std::string("bank: injected failure of ") + fs_op_name(c.steps.front()) + "\n";
      const std::string may_stand = "bank: " + dir.user_file() + kMayStand + "\n";
      if (path == &deposit) {
        EXPECT_EQ(failed.output, path->before_change + "文件无法关闭!\n");
        EXPECT_EQ(failed.errors, cause + (c.may_stand ? may_stand : ""));
      } else {
        // The deletion says it failed and goes on.
        EXPECT_EQ(failed.output,
                  path->before_change + "\n\n打开文件失败\n\n" + kFunctionMenu + kMainMenu);
        EXPECT_EQ(failed.errors, cause + (c.may_stand ? may_stand : ""));
      }
      // As a figure, the file named as in the working directory.
      std::string says = failed.output.substr(path->before_change.size());
      says = says.substr(says.find_first_not_of('\n'));
      says = says.substr(0, says.find('\n'));
      std::string errors = failed.errors;
      for (std::size_t at; (at = errors.find(dir.path() + "/")) != std::string::npos;) {
        errors.erase(at, dir.path().size() + 1);
      }
      errors.pop_back();
      for (std::size_t at; (at = errors.find('\n')) != std::string::npos;) {
        errors.replace(at, 1, "\" \"");
      }
      report_figure("undo failure, " + where + " (" + describe(faults) + "): the file holds " +
                    (c.holds_change ? "the change" : "the table before") +
                    (c.leaves_temporary ? ", the new version left beside it" : "") + "; stdout \"" +
                    says + "\", stderr \"" + errors + "\"");

      // Whatever it holds, the next run works on it; where the change is not
      // there, it makes it, and removes what was left beside the file.
      Dialogue again = run(path->input);
      EXPECT_EQ(again.status, 0);
      EXPECT_FALSE(table().damaged);
      if (!c.holds_change) {
        EXPECT_EQ(mask_hashes(file()), after);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"用户信息.txt"}));
      }
    }
  }
}

}  // namespace
}  // namespace bank::testing
