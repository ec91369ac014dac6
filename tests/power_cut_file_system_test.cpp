// SPDX-License-Identifier: MIT
// The power-cut file system against its own model: what an fsync keeps, what
// may be lost without one, how many states a cut leaves, and the walk over
// the cuts of a path that the power-cut tests of the store are built on.
#include "support/power_cut_file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/path.h"

namespace bank::testing {

void PrintTo(const DiskFile& file, std::ostream* os) {
  *os << ::testing::PrintToString(file.bytes) << " (" << file.owner.uid << ':' << file.owner.gid
      << ' ' << std::oct << file.owner.mode << std::dec << ')';
}

}  // namespace bank::testing

namespace bank {
namespace {

using testing::DiskFile;
using testing::DiskState;
using testing::PowerCutFileSystem;
using testing::Volume;

// Bytes that differ from place to place, so that a cut shows where it fell.
std::string text(std::size_t size, char first = 'a') {
  std::string s;
  for (std::size_t i = 0; i < size; ++i) s += static_cast<char>(first + i % 23);
  return s;
}

std::unique_ptr<WritableFile> create(PowerCutFileSystem& fs, const std::string& path) {
  std::unique_ptr<WritableFile> file;
  Status s = fs.create_temporary(path, &file);
  EXPECT_TRUE(s.is_ok()) << s.message();
  return file;
}

// An existing file opened for appending, or a missing one created.
std::unique_ptr<WritableFile> append_to(PowerCutFileSystem& fs, const std::string& path) {
  std::unique_ptr<WritableFile> file;
  Status s = fs.open_for_appending(path, &file);
  EXPECT_TRUE(s.is_ok()) << s.message();
  return file;
}

std::unique_ptr<LockedFile> lock(FileSystem& fs, const std::string& path,
                                 FileSystem::Create create = FileSystem::Create::no) {
  std::unique_ptr<LockedFile> file;
  Status s = fs.lock(path, create, nullptr, &file);
  EXPECT_TRUE(s.is_ok()) << s.message();
  return file;
}

// What `name` holds in each state, nullopt where it is missing.
std::set<std::optional<std::string>> versions(const std::vector<DiskState>& states,
                                              const std::string& name) {
  std::set<std::optional<std::string>> seen;
  for (const DiskState& disk : states) {
    auto it = disk.find(name);
    seen.insert(it == disk.end() ? std::nullopt : std::optional(it->second.bytes));
  }
  return seen;
}

// Appends `length` bytes of `from`, from `offset` on, to `to`, in one piece:
// how a new version takes a run of the old file.
void append_run(LockedFile& from, std::uint64_t offset, std::size_t length, WritableFile& to) {
  std::string run(length, '\0');
  std::size_t got = 0;
  Status s = from.read(offset, run.data(), length, &got);
  ASSERT_TRUE(s.is_ok()) << s.message();
  ASSERT_EQ(got, length);
  s = to.append(run);
  ASSERT_TRUE(s.is_ok()) << s.message();
}

std::vector<DiskState> sorted(std::vector<DiskState> states) {
  std::sort(states.begin(), states.end());
  return states;
}

TEST(PowerCutFileSystemTest, FileWrittenAndSyncedSurvivesTheCut) {
  PowerCutFileSystem fs;
  auto file = create(fs, "f");
  ASSERT_TRUE(file->append("abc").is_ok());
  ASSERT_TRUE(file->sync().is_ok());
  ASSERT_TRUE(file->close().is_ok());
  ASSERT_TRUE(fs.sync_dir(".").is_ok());

  EXPECT_EQ(fs.volume().crash_states(), (std::vector<DiskState>{{{"f", {"abc"}}}}));
  EXPECT_EQ(fs.volume().durable(), fs.volume().current());
}

TEST(PowerCutFileSystemTest, UnsyncedAppendLandsWholeCutAtASectorOrNotAtAll) {
  struct Case {
    std::size_t synced;
    std::size_t appended;
    std::set<std::size_t> sizes;
  };
  const Case cases[] = {
      {0, 10, {0, 10}},
      {0, 512, {0, 512}},
      {0, 513, {0, 512, 513}},
      {0, 1200, {0, 512, 1024, 1200}},
      {500, 20, {500, 512, 520}},
      {512, 1, {512, 513}},
      {100, 1024, {100, 512, 1024, 1124}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.synced << " synced, " << c.appended << " appended");
    std::string whole = text(c.synced + c.appended);
    PowerCutFileSystem fs(DiskState{{"f", {whole.substr(0, c.synced)}}});
    auto file = append_to(fs, "f");
    ASSERT_TRUE(file->append(whole.substr(c.synced)).is_ok());

    std::set<std::optional<std::string>> expected;
    for (std::size_t size : c.sizes) expected.insert(whole.substr(0, size));
    EXPECT_EQ(versions(fs.volume().crash_states(), "f"), expected);
  }
}

TEST(PowerCutFileSystemTest, WritesOfAFileLandInTheOrderMade) {
  const FileOwner before{1, 1, 0600};
  const FileOwner after{2, 2, 0644};
  PowerCutFileSystem fs(DiskState{{"f", {"0", before}}});
  auto file = append_to(fs, "f");
  ASSERT_TRUE(file->append("A").is_ok());
  ASSERT_TRUE(file->set_owner(after).is_ok());
  ASSERT_TRUE(file->append("B").is_ok());

  // Never "0B" nor "0AB" with the old owner: B lands only after the writes
  // made before it, and the owner change only after A.
  EXPECT_EQ(fs.volume().crash_states(), sorted({{{"f", {"0", before}}},
                                                {{"f", {"0A", before}}},
                                                {{"f", {"0A", after}}},
                                                {{"f", {"0AB", after}}}}));
  ASSERT_TRUE(file->sync().is_ok());
  EXPECT_EQ(fs.volume().crash_states(), (std::vector<DiskState>{{{"f", {"0AB", after}}}}));
}

TEST(PowerCutFileSystemTest, DifferentFilesLandIndependently) {
  PowerCutFileSystem fs(DiskState{{"a", {""}}, {"b", {""}}});
  auto a = append_to(fs, "a");
  ASSERT_TRUE(a->append("1").is_ok());
  ASSERT_TRUE(a->close().is_ok());
  auto b = append_to(fs, "b");
  ASSERT_TRUE(b->append("2").is_ok());

  // The later write to b may land while the earlier one to a does not.
  EXPECT_EQ(fs.volume().crash_states(), sorted({{{"a", {""}}, {"b", {""}}},
                                                {{"a", {"1"}}, {"b", {""}}},
                                                {{"a", {""}}, {"b", {"2"}}},
                                                {{"a", {"1"}}, {"b", {"2"}}}}));
}

TEST(PowerCutFileSystemTest, RenameWithoutDirectorySyncMayBeUndone) {
  PowerCutFileSystem fs(DiskState{{"f", {"old"}}, {"f.tmp", {"new"}}});
  ASSERT_TRUE(fs.rename("f.tmp", "f").is_ok());

  EXPECT_EQ(fs.volume().crash_states(),
            sorted({{{"f", {"old"}}, {"f.tmp", {"new"}}}, {{"f", {"new"}}}}));
  ASSERT_TRUE(fs.sync_dir(".").is_ok());
  EXPECT_EQ(fs.volume().crash_states(), (std::vector<DiskState>{{{"f", {"new"}}}}));
}

TEST(PowerCutFileSystemTest, RenamedFileThatWasNotSyncedMayShowItsNewNameWithLostData) {
  PowerCutFileSystem fs(DiskState{{"f", {"old"}}});
  auto file = create(fs, "f.tmp");
  ASSERT_TRUE(file->append("new").is_ok());
  ASSERT_TRUE(file->close().is_ok());
  ASSERT_TRUE(fs.rename("f.tmp", "f").is_ok());
  ASSERT_TRUE(fs.sync_dir(".").is_ok());

  // The name is durable now, but what it names is not.
  EXPECT_EQ(fs.volume().crash_states(), sorted({{{"f", {""}}}, {{"f", {"new"}}}}));
}

TEST(PowerCutFileSystemTest, RemoveWithoutDirectorySyncMayBeUndone) {
  PowerCutFileSystem fs(DiskState{{"f", {"x"}}, {"g", {"y"}}});
  ASSERT_TRUE(fs.remove("f").is_ok());
  ASSERT_TRUE(fs.remove("missing").is_ok());
  EXPECT_EQ(fs.volume().crash_states(), sorted({{{"f", {"x"}}, {"g", {"y"}}}, {{"g", {"y"}}}}));
  ASSERT_TRUE(fs.sync_dir(".").is_ok());
  EXPECT_EQ(fs.volume().crash_states(), (std::vector<DiskState>{{{"g", {"y"}}}}));
}

TEST(PowerCutFileSystemTest, DirectorySyncCoversOnlyItsOwnDirectory) {
  PowerCutFileSystem fs(DiskState{{"a/f", {"1"}}, {"b/f", {"2"}}, {"c", {"3"}}});
  ASSERT_TRUE(fs.remove("a/f").is_ok());
  ASSERT_TRUE(fs.remove("b/f").is_ok());
  ASSERT_TRUE(fs.sync_dir("a").is_ok());
  ASSERT_TRUE(fs.sync_dir(".").is_ok());

  EXPECT_EQ(fs.volume().crash_states(), sorted({{{"b/f", {"2"}}, {"c", {"3"}}}, {{"c", {"3"}}}}));
  EXPECT_THROW(fs.rename("c", "a/c"), std::logic_error);
}

TEST(PowerCutFileSystemTest, OwnerLandsWithItsFile) {
  const FileOwner user{1000, 100, 0640};
  PowerCutFileSystem fs(DiskState{{"f", {"old", user}}});
  fs.set_new_file_owner({7, 7, 0644});
  auto file = create(fs, "f.tmp");
  ASSERT_TRUE(file->append("new").is_ok());
  ASSERT_TRUE(file->set_owner(user).is_ok());
  ASSERT_TRUE(fs.sync_dir(".").is_ok());

  // A temporary file is its owner's alone until it is given the old mode; an
  // owner change not yet synced may be lost, in its place among the writes.
  const FileOwner fresh{7, 7, 0600};
  EXPECT_EQ(fs.volume().crash_states(), sorted({{{"f", {"old", user}}, {"f.tmp", {"", fresh}}},
                                                {{"f", {"old", user}}, {"f.tmp", {"new", fresh}}},
                                                {{"f", {"old", user}}, {"f.tmp", {"new", user}}}}));
  ASSERT_TRUE(file->sync().is_ok());
  EXPECT_EQ(fs.volume().crash_states(),
            (std::vector<DiskState>{{{"f", {"old", user}}, {"f.tmp", {"new", user}}}}));

  // Files that appending and locking create get the umask's mode.
  std::unique_ptr<WritableFile> log;
  ASSERT_TRUE(fs.open_for_appending("log", &log).is_ok());
  EXPECT_EQ(fs.volume().current().at("log").owner, (FileOwner{7, 7, 0644}));
}

// The count of states on small cases, as the model gives it: the ways are the
// product of each directory's pending changes plus one and each named file's
// landings; ways that leave equal files are one state.
TEST(PowerCutFileSystemTest, CountOfStatesIsWhatTheModelSays) {
  struct Case {
    const char* what;
    DiskState booted;
    std::function<void(PowerCutFileSystem&)> run;
    std::uint64_t ways;
    std::size_t states;
  };
  const Case cases[] = {
      {"nothing pending", {{"f", {"x"}}}, [](PowerCutFileSystem&) {}, 1, 1},
      {"an append of 1200 bytes",
       {{"f", {""}}},
       [](PowerCutFileSystem& fs) { append_to(fs, "f")->append(text(1200)); },
       4,
       4},
      {"a new file with data, neither synced",
       {},
       [](PowerCutFileSystem& fs) { create(fs, "f")->append("0123456789"); },
       2 * 2,
       3},  // no f (twice), f empty, f whole
      {"a new file in each of two directories, data synced",
       {},
       [](PowerCutFileSystem& fs) {
         for (const char* path : {"a/f", "b/f"}) {
           auto file = create(fs, path);
           file->append("x");
           file->sync();
         }
       },
       2 * 2,
       4},
      {"an unsynced new version renamed over the old",
       {{"f", {"old"}}},
       [](PowerCutFileSystem& fs) {
         create(fs, "f.tmp")->append("new");
         fs.rename("f.tmp", "f");
       },
       3 * 2,
       5},  // f old (twice), f old with f.tmp empty or whole, f empty or whole
      {"two appends and an owner change between them",
       {{"f", {"abc"}}},
       [](PowerCutFileSystem& fs) {
         auto file = append_to(fs, "f");
         file->append("d");
         file->set_owner({1, 1, 0644});
         file->append("e");
       },
       4,
       4},
      {"1000 bytes of the locked file into a new file, synced, then renamed",
       {{"f", {text(1100)}}},
       [](PowerCutFileSystem& fs) {
         auto locked = lock(fs, "f");
         auto file = create(fs, "f.tmp");
         append_run(*locked, 100, 1000, *file);
         file->sync();
         fs.rename("f.tmp", "f");
       },
       3,
       3},  // f old, f old with f.tmp whole beside it, f new: never torn
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PowerCutFileSystem fs(c.booted);
    c.run(fs);
    EXPECT_EQ(fs.volume().ways(), c.ways);
    EXPECT_EQ(fs.volume().crash_states().size(), c.states);
  }
}

TEST(PowerCutFileSystemTest, SampleOfManyStatesIsDeterministic) {
  PowerCutFileSystem fs(DiskState{{"a", {""}}, {"b", {""}}, {"c", {""}}});
  for (const char* name : {"a", "b", "c"}) {
    auto file = append_to(fs, name);
    ASSERT_TRUE(file->append(text(2048, name[0])).is_ok());
  }
  const Volume& volume = fs.volume();
  ASSERT_EQ(volume.ways(), 5u * 5u * 5u);
  std::vector<DiskState> all = volume.crash_states(125);
  ASSERT_EQ(all.size(), 125u);

  std::vector<DiskState> sample = volume.crash_states(20, 7);
  EXPECT_EQ(sample.size(), 20u);
  EXPECT_EQ(volume.crash_states(20, 7), sample);
  EXPECT_NE(volume.crash_states(20, 8), sample);
  for (const DiskState& disk : sample) {
    EXPECT_TRUE(std::binary_search(all.begin(), all.end(), disk));
  }
  EXPECT_TRUE(std::binary_search(sample.begin(), sample.end(), volume.durable()));
  EXPECT_TRUE(std::binary_search(sample.begin(), sample.end(), volume.current()));
}

TEST(PowerCutFileSystemTest, OpensMeetMissingAndTakenNames) {
  PowerCutFileSystem fs(DiskState{{"f", {"x", {5, 6, 0640}}}});
  std::unique_ptr<ReadableFile> reader;
  EXPECT_TRUE(fs.open_for_reading("missing", &reader).is_not_found());
  std::unique_ptr<LockedFile> locked;
  EXPECT_TRUE(fs.lock("missing", FileSystem::Create::no, nullptr, &locked).is_not_found());
  std::unique_ptr<WritableFile> file;
  EXPECT_EQ(fs.create_temporary("f", &file).code(), Status::Code::exists);
  EXPECT_TRUE(fs.rename("missing", "f").is_not_found());

  // Taken in the page cache's view, not the disk's: a removed name is free.
  ASSERT_TRUE(fs.remove("f").is_ok());
  EXPECT_TRUE(fs.create_temporary("f", &file).is_ok());

  locked = lock(fs, "new", FileSystem::Create::yes);
  EXPECT_EQ(locked->path(), "new");
  EXPECT_EQ(locked->owner(), FileOwner{});
  EXPECT_THROW(lock(fs, "f"), std::logic_error);
  locked.reset();
  EXPECT_EQ(lock(fs, "f")->owner(), FileOwner{});
}

TEST(PowerCutFileSystemTest, OpenFileKeepsReadingWhatItOpenedAfterARename) {
  PowerCutFileSystem fs(DiskState{{"f", {"old"}}, {"f.tmp", {"new!"}}});
  std::unique_ptr<ReadableFile> reader;
  ASSERT_TRUE(fs.open_for_reading("f", &reader).is_ok());
  ASSERT_TRUE(fs.rename("f.tmp", "f").is_ok());

  char buffer[8];
  std::size_t got = 0;
  ASSERT_TRUE(reader->read(1, buffer, sizeof buffer, &got).is_ok());
  EXPECT_EQ(std::string(buffer, got), "ld");
  ASSERT_TRUE(reader->read(3, buffer, sizeof buffer, &got).is_ok());
  EXPECT_EQ(got, 0u);
  ASSERT_TRUE(reader->close().is_ok());
  EXPECT_FALSE(reader->read(0, buffer, sizeof buffer, &got).is_ok());
  EXPECT_EQ(fs.volume().current().at("f").bytes, "new!");
}

TEST(PowerCutFileSystemTest, LogsEveryCallAndKeepsTheVolumeAfterEach) {
  PowerCutFileSystem fs(DiskState{{"f", {"a"}}});
  {
    auto locked = lock(fs, "f");
    char c;
    std::size_t got;
    locked->read(0, &c, 1, &got);
    auto file = append_to(fs, "f");
    file->append("b");
    file->sync();
    file->close();
  }
  fs.remove("f");

  std::vector<FsOp> ops;
  for (const testing::FsCall& call : fs.log()) ops.push_back(call.op);
  EXPECT_EQ(ops, (std::vector<FsOp>{FsOp::lock, FsOp::read, FsOp::open_append, FsOp::write,
                                    FsOp::sync, FsOp::close, FsOp::remove}));
  EXPECT_EQ(fs.log()[6].path, "f");
  const char* const after[] = {"a", "a", "a", "ab", "ab", "ab", nullptr};
  EXPECT_EQ(fs.volume_after(0).current().at("f").bytes, "a");
  for (std::size_t k = 1; k <= 7; ++k) {
    SCOPED_TRACE(k);
    DiskState disk = fs.volume_after(k).current();
    if (after[k - 1] == nullptr) {
      EXPECT_EQ(disk.count("f"), 0u);
    } else {
      EXPECT_EQ(disk.at("f").bytes, after[k - 1]);
    }
  }
  EXPECT_EQ(versions(fs.volume_after(4).crash_states(), "f"),
            (std::set<std::optional<std::string>>{"a", "ab"}));
  EXPECT_EQ(versions(fs.volume_after(5).crash_states(), "f"),
            (std::set<std::optional<std::string>>{"ab"}));
  EXPECT_THROW(fs.volume_after(8), std::out_of_range);
}

// The shape of an atomic rewrite through the seam, as the store makes it: a
// new version beside the file with the unchanged run read from the locked
// file and appended, then the rest, the old owner, fsync, rename over the
// file, fsync of its directory.
void rewrite(FileSystem& fs, const std::string& path, std::uint64_t keep, const std::string& tail,
             bool sync_before_rename = true) {
  auto locked = lock(fs, path);
  std::string temporary = path + ".tmp";
  fs.remove(temporary);  // left by a cut in an earlier run
  std::unique_ptr<WritableFile> file;
  ASSERT_TRUE(fs.create_temporary(temporary, &file).is_ok());
  append_run(*locked, 0, keep, *file);
  ASSERT_TRUE(file->append(tail).is_ok());
  ASSERT_TRUE(file->set_owner(locked->owner()).is_ok());
  if (sync_before_rename) {
    ASSERT_TRUE(file->sync().is_ok());
  }
  ASSERT_TRUE(file->close().is_ok());
  ASSERT_TRUE(fs.rename(temporary, path).is_ok());
  ASSERT_TRUE(fs.sync_dir(dirname(path)).is_ok());
}

// The walk the power-cut tests make: run a path once, cut after each call in
// turn, boot on every state the cut can leave, run again, and check. A cut
// anywhere leaves the old file or the new one whole under its name, and the
// run after the reboot ends with the new one.
TEST(PowerCutFileSystemTest, WalkOverTheCutsOfARewrite) {
  const FileOwner user{1000, 1000, 0644};
  const std::string path = "dir/用户信息.txt";
  const std::string old = text(1500);
  const std::string now = old.substr(0, 1100) + "changed";
  PowerCutFileSystem fs(DiskState{{path, {old, user}}});
  rewrite(fs, path, 1100, "changed");
  ASSERT_EQ(fs.volume().current(), (DiskState{{path, {now, user}}}));

  for (std::size_t k = 0; k <= fs.log().size(); ++k) {
    if (k > 0 && !testing::can_change_disk(fs.log()[k - 1].op)) continue;
    for (const DiskState& disk : fs.volume_after(k).crash_states(64, k)) {
      SCOPED_TRACE(::testing::Message() << "cut after call " << k << " of " << fs.log().size());
      ASSERT_EQ(disk.count(path), 1u);
      EXPECT_TRUE(disk.at(path) == (DiskFile{old, user}) || disk.at(path) == (DiskFile{now, user}))
          << ::testing::PrintToString(disk.at(path));

      PowerCutFileSystem rebooted(disk);
      rewrite(rebooted, path, 1100, "changed");
      EXPECT_EQ(rebooted.volume().crash_states(), (std::vector<DiskState>{{{path, {now, user}}}}));
    }
  }
}

// The same walk finds the cut that a rewrite without the fsync leaves open.
TEST(PowerCutFileSystemTest, WalkFindsTheDataARenameBeforeTheFsyncLoses) {
  const std::string old = text(1500);
  PowerCutFileSystem fs(DiskState{{"f", {old}}});
  rewrite(fs, "f", 1100, "changed", /*sync_before_rename=*/false);

  std::set<std::size_t> lost_after;
  for (std::size_t k = 0; k <= fs.log().size(); ++k) {
    for (const DiskState& disk : fs.volume_after(k).crash_states(64, k)) {
      const std::string& bytes = disk.at("f").bytes;
      if (bytes != old && bytes != old.substr(0, 1100) + "changed") lost_after.insert(k);
    }
  }
  // From the rename on: the name may land before the data it names.
  std::size_t rename = 0;
  while (fs.log()[rename].op != FsOp::rename) ++rename;
  std::set<std::size_t> expected;
  for (std::size_t k = rename + 1; k <= fs.log().size(); ++k) expected.insert(k);
  EXPECT_EQ(lost_after, expected);
}

}  // namespace
}  // namespace bank
