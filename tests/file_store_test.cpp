// SPDX-License-Identifier: MIT
// The file store on real files. Its one transaction, FileStore::change, must
// write what the same change made on the whole reference table writes, keep
// what it does not change (the file's owner and mode, a link that names the
// file, a file planted at the temporary name, the bytes another program wrote
// meanwhile), never write what its walks would take for damage, and leave the
// file as it was when any step fails. Its lookups and changes say where a
// damaged file is damaged, and a lookup that cannot read says so.
#include "store/file/file_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/comparisons.h"
#include "support/faulty_file_system.h"
#include "support/reference_user_file.h"
#include "support/temp_dir.h"

namespace bank::testing {
namespace {

// One file in each form: registrations only (not the rewrite form), and the
// same records rewritten.
const std::string kAppended = "\r\n1001 pw1 Zhang 110101 100\r\n1002 pw2 Li 220202 -5";
const std::string kRewritten = "1001 pw1 Zhang 110101 100\r\n1002 pw2 Li 220202 -5\r\n";

using Change = AccountStore::Change;
using Record = std::optional<yonghu>;

Edit deposit(const Record& record) {
  if (!record) return Edit::refuse(Refusal::no_account);
  yonghu changed = *record;
  changed.yue += 7;
  return Edit::replace(changed);
}

Edit deletion(const Record&) { return Edit::remove(); }

Edit registration(const Record& record) {
  if (record) return Edit::refuse(Refusal::account_taken);
  return Edit::append({"1003", "pw3", "Wang", "330303", 0});
}

Edit keep(const Record&) { return Edit::keep(); }

struct stat stat_of(const std::string& path) {
  struct stat st = {};
  ::lstat(path.c_str(), &st);
  return st;
}

class FileStoreTest : public ::testing::Test {
 protected:
  Outcome::Kind change(const std::string& zhanghu, const Change& fn) {
    return store.change(zhanghu, fn).kind;
  }

  // The file that the account's change leaves is the rewrite form of the
  // reference table that the same change, made on the whole table, leaves.
  void expect_as_the_table_does(const std::string& bytes, const std::string& zhanghu,
                                const Change& fn) {
    yonghubiao table = read_table(bytes);
    std::optional<std::size_t> i = find(table, zhanghu);
    ASSERT_TRUE(i);
    Edit edit = fn(table.records[*i]);
    if (edit.kind() == Edit::Kind::replace) {
      table.records[*i] = edit.record();
    } else {
      ASSERT_EQ(edit.kind(), Edit::Kind::remove);
      table.records.erase(table.records.begin() + static_cast<std::ptrdiff_t>(*i));
    }
    write_file(dir.user_file(), bytes);
    EXPECT_EQ(change(zhanghu, fn), Outcome::Kind::written) << bytes;
    EXPECT_EQ(read_file(dir.user_file()), format_table(table)) << bytes;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
  }

  TempDir dir;
  FaultyFileSystem fs{real_file_system()};
  FileStore store{fs, dir.user_file()};
};

TEST_F(FileStoreTest, ADepositAPasswordAndADeletionWriteWhatTheTableChangesWrite) {
  auto new_password = [](const Record& r) {
    if (!r) return Edit::refuse(Refusal::no_account);
    yonghu changed = *r;
    changed.mima = "$y$j9T$new";
    return Edit::replace(changed);
  };
  for (const std::string& bytes : {kAppended, kRewritten}) {
    for (std::string zhanghu : {"1001", "1002"}) {
      expect_as_the_table_does(bytes, zhanghu, deposit);
      expect_as_the_table_does(bytes, zhanghu, new_password);
      expect_as_the_table_does(bytes, zhanghu, deletion);
    }
  }
  write_file(dir.user_file(), kAppended);
  store.change("1002", deletion);
  EXPECT_EQ(read_file(dir.user_file()), "1001 pw1 Zhang 110101 100\r\n");
  store.change("1001", deletion);
  EXPECT_TRUE(file_exists(dir.user_file()));
  EXPECT_EQ(read_file(dir.user_file()), "");
}

TEST_F(FileStoreTest, TheChangeSeesTheFirstRecordOfTheAccountAsTheFileIsNow) {
  write_file(dir.user_file(), "7 first a b 1\r\n8 x y z 2\r\n7 second c d 3\r\n");
  std::string seen;
  EXPECT_EQ(change("7",
                   [&](const Record& r) {
                     seen = r->mima;
                     return Edit::keep();
                   }),
            Outcome::Kind::unchanged);
  EXPECT_EQ(seen, "first");
  bool none = false;
  change("9", [&](const Record& r) {
    none = !r;
    return Edit::keep();
  });
  EXPECT_TRUE(none);
  write_file(dir.user_file(), "7 first a b 500\r\n");
  change("7", deposit);
  EXPECT_EQ(read_file(dir.user_file()), "7 first a b 507\r\n");
}

TEST_F(FileStoreTest, RefusalsAndChangesWithNothingToDoWriteNothing) {
  write_file(dir.user_file(), kAppended);
  Outcome refused =
      store.change("1001", [](const Record&) { return Edit::refuse(Refusal::too_little); });
  EXPECT_EQ(refused.kind, Outcome::Kind::refused);
  EXPECT_EQ(refused.refusal, Refusal::too_little);
  EXPECT_EQ(change("1001", keep), Outcome::Kind::unchanged);
  EXPECT_EQ(change("1001", [](const Record&) { return Edit::cannot_hash(); }),
            Outcome::Kind::cannot_hash);
  EXPECT_EQ(change("1003", deposit), Outcome::Kind::refused);
  // A record that is not there is neither replaced, nor removed in another's stead.
  EXPECT_EQ(change("1003", deletion), Outcome::Kind::unchanged);
  EXPECT_EQ(change("1003",
                   [](const Record&) {
                     return Edit::replace({"1003", "pw3", "W", "3", 1});
                   }),
            Outcome::Kind::unchanged);
  EXPECT_EQ(read_file(dir.user_file()), kAppended);
}

TEST_F(FileStoreTest, AnAppendAddsTheRecordAndAloneCreatesAMissingFileAtMode0600) {
  ::umask(022);
  EXPECT_EQ(change("1001", deposit), Outcome::Kind::refused);
  EXPECT_EQ(change("1001", deletion), Outcome::Kind::unchanged);
  EXPECT_FALSE(file_exists(dir.user_file())) << "only a registration creates the file";
  EXPECT_EQ(change("1003", registration), Outcome::Kind::written);
  EXPECT_EQ(read_file(dir.user_file()), "\r\n1003 pw3 Wang 330303 0");
  EXPECT_EQ(stat_of(dir.user_file()).st_mode & 07777, 0600u);
  EXPECT_EQ(change("1003", registration), Outcome::Kind::refused);
  write_file(dir.user_file(), kRewritten);
  EXPECT_EQ(change("1003", registration), Outcome::Kind::written);
  EXPECT_EQ(read_file(dir.user_file()), kRewritten + "\r\n1003 pw3 Wang 330303 0");
}

TEST_F(FileStoreTest, ADamagedFileIsNeverWrittenWhereverTheDamageIs) {
  for (std::string damaged : {"1001 pw1 Zhang 110101 100\r\n1002 pw2",
                              "1001 pw1 Zhang 110101 100\r\n1002 pw2 Li 220202 x\r\n",
                              "1002 pw2 Li 220202 x\r\n1001 pw1 Zhang 110101 100\r\n"}) {
    write_file(dir.user_file(), damaged);
    // Asked to write whether the record is found or not.
    EXPECT_EQ(change("1001",
                     [](const Record& r) {
                       return r ? Edit::replace(*r) : Edit::append({"1001", "p", "n", "i", 0});
                     }),
              Outcome::Kind::damaged);
    EXPECT_EQ(change("1003", registration), Outcome::Kind::damaged);
    EXPECT_EQ(read_file(dir.user_file()), damaged);
  }
}

TEST_F(FileStoreTest, ALeftoverTemporaryFileIsRemovedByTheNextChange) {
  write_file(dir.user_file(), kRewritten);
  write_file(dir.user_file() + ".tmp", "half a table from a killed run");
  EXPECT_EQ(change("1001", keep), Outcome::Kind::unchanged);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
}

TEST_F(FileStoreTest, TheNewVersionKeepsTheOwnerGroupAndModeOfTheOld) {
  write_file(dir.user_file(), kRewritten);
  ASSERT_EQ(::chown(dir.user_file().c_str(), 4321, 8765), 0);
  ASSERT_EQ(::chmod(dir.user_file().c_str(), 0660), 0);
  EXPECT_EQ(change("1001", deposit), Outcome::Kind::written);
  ASSERT_EQ(fs.owners_set().size(), 1u);
  EXPECT_EQ(fs.owners_set()[0], (FileOwner{4321, 8765, 0660}));
  struct stat st = stat_of(dir.user_file());
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ::chmod(dir.user_file().c_str(), 0644);
  EXPECT_EQ(change("1003", registration), Outcome::Kind::written);
  EXPECT_EQ(stat_of(dir.user_file()).st_mode & 07777, 0644u) << "an append keeps the mode too";
}

// A link planted at the temporary name, before the change or in the moment
// between the removal of a leftover and the creation of the new version, is
// removed; what it names is never written.
TEST_F(FileStoreTest, ALinkAtTheTemporaryNameIsNeverFollowed) {
  const std::string temp = dir.user_file() + ".tmp";
  const std::string victim = dir.file("victim");
  enum class When { before, between };
  enum class Kind { symbolic, hard, to_the_user_file };
  for (When when : {When::before, When::between}) {
    for (Kind kind : {Kind::symbolic, Kind::hard, Kind::to_the_user_file}) {
      write_file(dir.user_file(), kRewritten);
      write_file(victim, "not the user's");
      ::chmod(victim.c_str(), 0644);
      std::filesystem::remove(temp);
      auto plant = [&] {
        int made = kind == Kind::symbolic ? ::symlink(victim.c_str(), temp.c_str())
                   : kind == Kind::hard   ? ::link(victim.c_str(), temp.c_str())
                                          : ::symlink(dir.user_file().c_str(), temp.c_str());
        EXPECT_EQ(made, 0);
      };
      bool planted = false;
      if (when == When::before) plant();
      fs.after_remove([&](const std::string& path) {
        if (when == When::between && path == temp && !planted) {
          planted = true;
          plant();
        }
      });
      const std::string where =
          std::to_string(static_cast<int>(when)) + "/" + std::to_string(static_cast<int>(kind));
      EXPECT_EQ(change("1001", deposit), Outcome::Kind::written) << where;
      EXPECT_EQ(read_file(dir.user_file()),
                "1001 pw1 Zhang 110101 107\r\n1002 pw2 Li 220202 -5\r\n")
          << where;
      EXPECT_FALSE(S_ISLNK(stat_of(dir.user_file()).st_mode)) << where;
      EXPECT_EQ(read_file(victim), "not the user's") << where;
      EXPECT_EQ(stat_of(victim).st_mode & 07777, 0644u) << where;
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"victim", "用户信息.txt"})) << where;
    }
  }
  // A name taken again and again fails the change as an open failure.
  fs.after_remove([&](const std::string& path) {
    if (path == temp) {
      EXPECT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
    }
  });
  write_file(dir.user_file(), kRewritten);
  EXPECT_EQ(change("1001", deposit), Outcome::Kind::open_failed);
  EXPECT_EQ(read_file(dir.user_file()), kRewritten);
  EXPECT_EQ(read_file(victim), "not the user's");
}

// A hard link to the user file itself at the temporary name: its removal
// changes the user file's link count and change time, which is the store's
// own doing and no other program's write, so the change is made.
TEST_F(FileStoreTest, AHardLinkToTheUserFileAtTheTemporaryNameIsRemovedAndTheChangeMade) {
  const std::string temp = dir.user_file() + ".tmp";
  const std::pair<const char*, Change> changes[] = {
      {"1001", deposit}, {"1003", registration}, {"1002", deletion}};
  const std::string after[] = {
      "1001 pw1 Zhang 110101 107\r\n1002 pw2 Li 220202 -5\r\n",
      std::string("1001 pw1 Zhang 110101 100\r\n1002 pw2 Li 220202 -5\r\n") +
          "\r\n1003 pw3 Wang 330303 0",
      "1001 pw1 Zhang 110101 100\r\n"};
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    write_file(dir.user_file(), kRewritten);
    ASSERT_EQ(::link(dir.user_file().c_str(), temp.c_str()), 0);
    Outcome outcome = store.change(changes[i].first, changes[i].second);
    EXPECT_EQ(outcome.kind, Outcome::Kind::written) << i << ": " << outcome.cause.message();
    EXPECT_EQ(read_file(dir.user_file()), after[i]) << i;
    EXPECT_EQ(stat_of(dir.user_file()).st_nlink, 1u) << i;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"}) << i;
  }
}

TEST_F(FileStoreTest, ASymbolicLinkAsTheUserFileStaysALinkToTheFileItNames) {
  std::filesystem::create_directory(dir.file("data"));
  const std::string real = dir.file("data/accounts.txt");
  ASSERT_EQ(::symlink("data/accounts.txt", dir.user_file().c_str()), 0);
  // A dangling link is a missing file: nothing is found and nothing made...
  EXPECT_TRUE(store.find("1001").status.is_ok());
  EXPECT_FALSE(store.find("1001").record);
  EXPECT_EQ(change("1001", deposit), Outcome::Kind::refused);
  EXPECT_FALSE(file_exists(real));
  // ...but by a registration, which creates the file the link names.
  EXPECT_EQ(change("1003", registration), Outcome::Kind::written);
  EXPECT_EQ(read_file(real), "\r\n1003 pw3 Wang 330303 0");
  write_file(real, kRewritten);
  EXPECT_EQ(change("1001", deposit), Outcome::Kind::written);
  EXPECT_TRUE(S_ISLNK(stat_of(dir.user_file()).st_mode));
  EXPECT_EQ(read_file(real), "1001 pw1 Zhang 110101 107\r\n1002 pw2 Li 220202 -5\r\n");
  EXPECT_EQ(field_of(store.find("1001"), &yonghu::yue), 107);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data", "用户信息.txt"}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("data")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(FileStoreTest, WhatIsNoRegularFileIsNeitherReadNorWritten) {
  const std::string user_file = dir.user_file();
  std::vector<std::function<void()>> makers = {
      [&] { std::filesystem::create_directory(user_file); },
      [&] { ::mkfifo(user_file.c_str(), 0600); },
      [&] { EXPECT_EQ(::symlink("/dev/zero", user_file.c_str()), 0); },
      // A link to itself, which no number of hops resolves.
      [&] { EXPECT_EQ(::symlink("用户信息.txt", user_file.c_str()), 0); },
  };
  for (std::size_t i = 0; i < makers.size(); ++i) {
    std::filesystem::remove_all(user_file);
    makers[i]();
    std::unique_ptr<ReadHold> hold;
    EXPECT_FALSE(store.check_readable().is_ok()) << i;
    EXPECT_FALSE(store.hold(&hold).is_ok()) << i;
    // Not a file without the record, but one that cannot be read.
    EXPECT_FALSE(store.find("1001").status.is_ok()) << i;
    EXPECT_EQ(change("1003", registration), Outcome::Kind::open_failed) << i;
    EXPECT_EQ(store.check_appendable().kind, Outcome::Kind::open_failed) << i;
  }
  std::filesystem::remove_all(user_file);
}

// A record that the walks would read as damage is never written, whatever
// the change: a deposit that adds a digit, a new password longer than the old,
// an appended record. Whatever the store does write, its own walks read back
// as the records the change meant; at every length up to the limit.
TEST_F(FileStoreTest, ARecordPastTheWalksLimitIsNeverWrittenAndAllElseReadsBack) {
  const WalkLimits small{512, 120};
  FileStore limited{fs, dir.user_file(), {}, {}, small};
  // "a <name> i 9", from one byte of name up to past the limit.
  for (std::size_t name = 1; name + 8 <= small.max_record + 2; ++name) {
    const yonghu record{"a", "p", std::string(name, 'n'), "i", 9};
    const std::string bytes = "0 q x y 1\r\n" + format_line(record) + "b r s t 2\r\n";
    write_file(dir.user_file(), bytes);
    Outcome outcome = limited.change("a", deposit);
    yonghu deposited = record;
    deposited.yue = 16;  // two digits where there was one
    const std::string where = "name of " + std::to_string(name) + " bytes";
    if (record_size(deposited) <= small.max_record) {
      ASSERT_EQ(outcome.kind, Outcome::Kind::written) << where;
      EXPECT_EQ(limited.find("a").record, deposited) << where;
      EXPECT_EQ(limited.find("b").record, (yonghu{"b", "r", "s", "t", 2})) << where;
      EXPECT_EQ(read_table(read_file(dir.user_file()), small.max_record).records,
                (std::vector<yonghu>{{"0", "q", "x", "y", 1}, deposited, {"b", "r", "s", "t", 2}}))
          << where;
    } else {
      // Past the limit already, the record is damage, which hides it.
      ASSERT_EQ(outcome.kind, record_size(record) <= small.max_record ? Outcome::Kind::write_failed
                                                                      : Outcome::Kind::refused)
          << where;
      EXPECT_EQ(read_file(dir.user_file()), bytes) << where;
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"}) << where;
    // An appended record is held to the same limit.
    write_file(dir.user_file(), bytes);
    yonghu added{"c", "p", std::string(name, 'n'), "i", 0};
    outcome = limited.change("c", [&](const Record&) { return Edit::append(added); });
    if (record_size(record) <= small.max_record) {
      EXPECT_EQ(outcome.kind, Outcome::Kind::written) << where;
      EXPECT_EQ(limited.find("c").record, added) << where;
    } else {
      EXPECT_EQ(outcome.kind, Outcome::Kind::damaged) << where;
    }
  }
}

// With the program's own limit: a record of exactly 65,536 bytes that a
// deposit would make one longer, or whose clear-text password the login's
// upgrade would make 70 bytes longer, stays as it is, and says why.
TEST_F(FileStoreTest, AChangeThatWouldPassTheLimitFailsAsAFailedWrite) {
  const std::size_t limit = WalkLimits().max_record;
  yonghu record{"1001", "pw", "", "110101", 9};
  record.xingming = std::string(limit - record_size(record), 'n');
  ASSERT_EQ(record_size(record), limit);
  const std::string bytes = format_line(record) + "1002 pw2 Li 220202 -5\r\n";
  write_file(dir.user_file(), bytes);
  Outcome outcome = store.change("1001", deposit);
  EXPECT_EQ(outcome.kind, Outcome::Kind::write_failed);
  EXPECT_EQ(outcome.cause.message(),
            dir.user_file() + ": a record would be longer than 65536 bytes");
  outcome = store.change("1001", [](const Record& r) {
    if (!r) return Edit::refuse(Refusal::no_account);
    yonghu upgraded = *r;
    upgraded.mima = std::string(73, 'h');
    return Edit::replace(upgraded);
  });
  EXPECT_EQ(outcome.kind, Outcome::Kind::write_failed);
  EXPECT_EQ(read_file(dir.user_file()), bytes);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
  EXPECT_EQ(field_of(store.find("1002"), &yonghu::yue), -5);
}

// A program that writes the file without taking the lock, in the moment
// between the walk and the rename, would see its write undone by the new
// version, or worse, leave a record cut in half in it. The change sees that
// the file is no longer as it was locked and writes nothing.
TEST_F(FileStoreTest, AFileWrittenByAnotherProgramDuringTheChangeIsNotReplaced) {
  struct Writer {
    const char* what;
    std::function<void(const std::string&)> write;
  } writers[] = {
      {"a line inserted in place",
       [](const std::string& path) {
         std::string bytes = read_file(path);
         int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         std::string edited = "9 x y z 1\r\n" + bytes;
         EXPECT_EQ(::pwrite(fd, edited.data(), edited.size(), 0),
                   static_cast<ssize_t>(edited.size()));
         ::close(fd);
       }},
      {"the same bytes written again",
       [](const std::string& path) {
         std::string bytes = read_file(path);
         int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
         ::close(fd);
       }},
      {"a new file renamed over it",
       [](const std::string& path) {
         write_file(path + ".editor", "9 x y z 1\r\n");
         std::filesystem::rename(path + ".editor", path);
       }},
  };
  const std::pair<const char*, Change> changes[] = {{"1001", deposit}, {"1003", registration}};
  for (const Writer& writer : writers) {
    for (const auto& [zhanghu, edit] : changes) {
      write_file(dir.user_file(), kAppended);
      std::string written;
      bool wrote = false;
      fs.before(FsOp::sync, [&] {
        if (wrote) return;
        wrote = true;
        // The file system's clock may stand still between two writes; after
        // a moment the times differ even where the bytes are the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        writer.write(dir.user_file());
        written = read_file(dir.user_file());
      });
      Outcome outcome = store.change(zhanghu, edit);
      fs.before(FsOp::sync, nullptr);
      EXPECT_EQ(outcome.kind, Outcome::Kind::write_failed) << writer.what;
      EXPECT_EQ(outcome.cause.message(),
                dir.user_file() + ": changed by another program during the change")
          << writer.what;
      EXPECT_EQ(read_file(dir.user_file()), written) << writer.what;
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"}) << writer.what;
    }
  }
}

// A lookup says that an account has no record only where it read the file to
// that record, or to its end: a file that cannot be opened or read leaves it
// open, for the screen to say so.
TEST_F(FileStoreTest, ALookupThatCannotReadTheFileSaysSoRatherThanNoRecord) {
  EXPECT_TRUE(store.find("1001").status.is_ok()) << "no file holds no record";
  EXPECT_FALSE(store.find("1001").record);
  write_file(dir.user_file(), kRewritten);
  for (FsOp op : {FsOp::open_read, FsOp::read}) {
    fs.fail(op);
    Lookup lookup = store.find("1002");
    fs.disarm();
    EXPECT_FALSE(lookup.status.is_ok()) << fs_op_name(op);
    EXPECT_FALSE(lookup.record) << fs_op_name(op);
  }
  EXPECT_EQ(field_of(store.find("1002"), &yonghu::yue), -5);
}

// Where a walk meets damage, the lookup of an account after it and every
// change say which line holds it and what it is.
TEST_F(FileStoreTest, DamageIsToldByLineAndKind) {
  const std::string long_name(WalkLimits().max_record, 'n');
  struct Case {
    std::string bytes;
    std::string cause;
  } cases[] = {
      {"1001 pw1 Zhang 110101 100\r\n1002 pw2 Li 220202 x\r\n",
       "line 2: a balance that is no whole number from -2147483648 to 2147483647"},
      {"\r\n1001 pw1 Zhang 110101 100\r\n1002 pw2\r\nLi\r\n220202\r\n2147483648",
       "line 6: a balance that is no whole number from -2147483648 to 2147483647"},
      {"1001 pw1 Zhang 110101 100\r\n\r\n1002 pw2 Li", "line 3: the file ends inside a record"},
      {"1001 pw1 Zhang 110101 100\n1002 pw2 " + long_name + " 220202 1\n",
       "line 2: a record longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    write_file(dir.user_file(), c.bytes);
    const std::string cause = dir.user_file() + ": " + c.cause;
    Lookup lookup = store.find("1003");
    EXPECT_TRUE(lookup.status.is_ok()) << c.cause;
    EXPECT_EQ(lookup.damage.message(), cause);
    EXPECT_TRUE(store.find("1001").damage.is_ok()) << "found before the damage";
    Outcome outcome = store.change("1003", registration);
    EXPECT_EQ(outcome.kind, Outcome::Kind::damaged);
    EXPECT_EQ(outcome.cause.message(), cause);
    EXPECT_EQ(read_file(dir.user_file()), c.bytes);
  }
}

// Every single failure of every step of a rewrite, of a deletion and of an
// append, on a file in either form, leaves the file as it was and no
// temporary file behind. The removal of a leftover that is not there fails
// harmlessly: the change goes on.
TEST_F(FileStoreTest, AnyFailedStepLeavesTheFileAsItWas) {
  struct Path {
    const char* what;
    const char* zhanghu;
    Change change;
  } paths[] = {{"deposit", "1002", deposit},
               {"deletion", "1002", deletion},
               {"append", "1003", registration}};
  int failures_tried = 0;
  for (const std::string& bytes : {kAppended, kRewritten}) {
    for (const Path& path : paths) {
      write_file(dir.user_file(), bytes);
      fs.clear_log();
      ASSERT_EQ(change(path.zhanghu, path.change), Outcome::Kind::written);
      const std::string after = read_file(dir.user_file());
      std::vector<FsOp> steps = fs.log();
      for (FsOp op : kAllFsOps) {
        int calls = static_cast<int>(std::count(steps.begin(), steps.end(), op));
        for (int nth = 1; nth <= calls; ++nth) {
          write_file(dir.user_file(), bytes);
          fs.fail(op, nth);
          Outcome::Kind result = change(path.zhanghu, path.change);
          fs.disarm();
          ++failures_tried;
          std::string where =
              std::string(path.what) + " " + fs_op_name(op) + " #" + std::to_string(nth);
          if (op == FsOp::remove) {
            EXPECT_EQ(result, Outcome::Kind::written) << where;
            EXPECT_EQ(read_file(dir.user_file()), after) << where;
          } else {
            EXPECT_TRUE(result == Outcome::Kind::open_failed ||
                        result == Outcome::Kind::write_failed)
                << where;
            EXPECT_EQ(read_file(dir.user_file()), bytes) << where;
          }
          EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"}) << where;
        }
      }
    }
  }
  EXPECT_GT(failures_tried, 0);
}

// A file of many windows: 100,000 records, the account looked for last.
std::string many_windows() {
  std::string bytes;
  for (int i = 0; i < 100000; ++i) bytes += std::to_string(100000 + i) + " pw name 110101 5\r\n";
  return bytes + "1001 pw1 Zhang 110101 100\r\n";
}

int reads_in(const std::vector<FsOp>& log) {
  return static_cast<int>(std::count(log.begin(), log.end(), FsOp::read));
}

// The lookup after a lookup of the same account, the file as it was (the
// query after the login), reads that one record again; once the file is
// written, by another program in place or by a new version, it walks the
// file again and finds what it holds now.
TEST_F(FileStoreTest, ALookupOfTheAccountFoundLastReadsItsRecordAgainWhileTheFileIsUnchanged) {
  write_file(dir.user_file(), many_windows());
  fs.clear_log();
  ASSERT_EQ(field_of(store.find("1001"), &yonghu::yue), 100);
  const int walk = reads_in(fs.log());
  ASSERT_GT(walk, 5);
  fs.clear_log();
  EXPECT_EQ(field_of(store.find("1001"), &yonghu::yue), 100);
  EXPECT_EQ(reads_in(fs.log()), 1);
  // Another account is walked for.
  fs.clear_log();
  EXPECT_EQ(field_of(store.find("100007"), &yonghu::yue), 5);
  EXPECT_GT(reads_in(fs.log()), 0);
  ASSERT_EQ(field_of(store.find("1001"), &yonghu::yue), 100);
  // The same bytes written again in place, a new time: walked again.
  struct Writer {
    const char* what;
    std::function<void()> write;
  } writers[] = {
      {"in place",
       [&] {
         std::string bytes = read_file(dir.user_file());
         bytes.replace(bytes.size() - 5, 3, "200");
         int fd = ::open(dir.user_file().c_str(), O_WRONLY | O_CLOEXEC);
         EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
         ::close(fd);
       }},
      {"a new file renamed over it",
       [&] {
         std::string bytes = read_file(dir.user_file());
         bytes.replace(bytes.size() - 5, 3, "300");
         write_file(dir.user_file() + ".editor", bytes);
         std::filesystem::rename(dir.user_file() + ".editor", dir.user_file());
       }},
  };
  int yue = 100;
  for (const Writer& writer : writers) {
    ASSERT_EQ(field_of(store.find("1001"), &yonghu::yue), yue) << writer.what;
    writer.write();
    yue += 100;
    fs.clear_log();
    EXPECT_EQ(field_of(store.find("1001"), &yonghu::yue), yue) << writer.what;
    EXPECT_EQ(reads_in(fs.log()), walk) << writer.what;
  }
  // The store's own change too.
  EXPECT_EQ(change("1001", deposit), Outcome::Kind::written);
  fs.clear_log();
  EXPECT_EQ(field_of(store.find("1001"), &yonghu::yue), yue + 7);
  EXPECT_EQ(reads_in(fs.log()), walk);
}

// Where the file cannot be looked at, the lookup walks it as ever, and keeps
// nothing to read again.
TEST_F(FileStoreTest, ALookupThatCannotLookAtItsFileWalksIt) {
  write_file(dir.user_file(), many_windows());
  fs.fail(FsOp::identify);
  EXPECT_EQ(field_of(store.find("1001"), &yonghu::yue), 100);
  fs.disarm();
  fs.clear_log();
  EXPECT_EQ(field_of(store.find("1001"), &yonghu::yue), 100);
  EXPECT_GT(reads_in(fs.log()), 1);
  fs.clear_log();
  fs.fail(FsOp::identify);
  EXPECT_EQ(field_of(store.find("1001"), &yonghu::yue), 100);
  fs.disarm();
  EXPECT_GT(reads_in(fs.log()), 1) << "the record found is not read again without a look";
  // A read of the record again that fails says so.
  ASSERT_EQ(field_of(store.find("1001"), &yonghu::yue), 100);
  fs.fail(FsOp::read);
  Lookup failed = store.find("1001");
  fs.disarm();
  EXPECT_FALSE(failed.status.is_ok());
  EXPECT_FALSE(failed.record);
}

// A change's pass tells how far it has come, a window at a time, of the
// file's bytes as it was locked.
TEST_F(FileStoreTest, AChangeTellsHowFarItsPassHasCome) {
  const std::string bytes = many_windows();
  write_file(dir.user_file(), bytes);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
  FileStore watched{fs, dir.user_file(), {}, [&](std::uint64_t done, std::uint64_t all) {
                      told.push_back({done, all});
                    }};
  ASSERT_EQ(watched.change("1001", deposit).kind, Outcome::Kind::written);
  ASSERT_GT(told.size(), bytes.size() / WalkLimits().window);
  for (std::size_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(told[i].second, bytes.size());
    if (i > 0) {
      EXPECT_GE(told[i].first, told[i - 1].first);
    }
  }
  EXPECT_EQ(told.back().first, bytes.size());
}

// A change that writes nothing leaves no new version, also where its pass
// wrote windows of it before the record came: a refusal, a keep, a record too
// long, damage after the record; and a damaged file is never replaced.
TEST_F(FileStoreTest, AChangeThatWritesNothingLeavesNoNewVersionOfAFileOfManyWindows) {
  const std::string bytes = many_windows();
  const std::string damaged = bytes + "1002 pw2 Li 220202 x\r\n";
  struct Case {
    const char* what;
    const std::string* file;
    Change edit;
    Outcome::Kind kind;
  } cases[] = {
      {"a refusal", &bytes, [](const Record&) { return Edit::refuse(Refusal::too_little); },
       Outcome::Kind::refused},
      {"a keep", &bytes, keep, Outcome::Kind::unchanged},
      {"a record too long", &bytes,
       [](const Record& r) {
         if (!r) return Edit::refuse(Refusal::no_account);
         yonghu longer = *r;
         longer.xingming = std::string(WalkLimits().max_record, 'n');
         return Edit::replace(longer);
       },
       Outcome::Kind::write_failed},
      {"damage after the record", &damaged, deposit, Outcome::Kind::damaged},
  };
  for (const Case& c : cases) {
    write_file(dir.user_file(), *c.file);
    fs.clear_log();
    EXPECT_EQ(change("1001", c.edit), c.kind) << c.what;
    EXPECT_SAME_BYTES(read_file(dir.user_file()), *c.file) << c.what;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"}) << c.what;
    EXPECT_GT(std::count(fs.log().begin(), fs.log().end(), FsOp::write), 0)
        << c.what << ": the pass had begun writing the new version";
  }
}

// A registration on a file that stops being the rewrite form before its end
// writes the file as it is, then the record: the part from where it stopped
// is read again, the rest only once.
TEST_F(FileStoreTest, ARegistrationOnAFileOfManyWindowsKeepsItsBytes) {
  const std::string tidy = many_windows();
  for (const std::string& bytes : {tidy, tidy + "\r\n1004 pw Wang 440404 0", "\r\n" + tidy}) {
    write_file(dir.user_file(), bytes);
    EXPECT_EQ(change("1003", registration), Outcome::Kind::written);
    EXPECT_SAME_BYTES(read_file(dir.user_file()), bytes + "\r\n1003 pw3 Wang 330303 0");
    EXPECT_EQ(change("1003", registration), Outcome::Kind::refused);
  }
}

}  // namespace
}  // namespace bank::testing
