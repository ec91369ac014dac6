// The transaction for a change of one account (UserStore::save), which every
// screen's change uses: it must write what the same change made on the whole
// table and written in the rewrite form gives, and be safe.
#include <gtest/gtest.h>

#include <algorithm>

#include "store/user_store.h"
#include "support/faulty_file_system.h"
#include "support/temp_dir.h"

namespace bank {
namespace {

using testing::FaultyFileSystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One file in each form: registrations only (not the rewrite form), and the
// same records rewritten.
const std::string kAppended = "\r\n1001 pw1 Zhang 110101 100\r\n1002 pw2 Li 220202 -5";
// Here every record ends in "\r\n", while in kAppended every record starts with it and the last
// has no line end. A rewrite of kAppended therefore moves line ends as well as changing the
// record.
const std::string kRewritten = "1001 pw1 Zhang 110101 100\r\n1002 pw2 Li 220202 -5\r\n";

using AccountChange = std::function<Edit(std::optional<yonghu>&)>;
using TableChange = std::function<Edit(yonghubiao&)>;

// gtest builds a new fixture for each test, so each one starts in its own directory with no user
// file until it writes one.
class AccountChangeTest : public ::testing::Test {
 protected:
  // The order of these members matters: store is initialised from fs and dir, so both must be
  // declared before it.
  TempDir dir;
  FaultyFileSystem fs{real_file_system()};
  UserStore store{fs, dir.user_file()};

  // The file that the account's change leaves is the rewrite form of the
  // table that the same change, made on the whole table, leaves.
  void expect_as_the_table_does(const std::string& bytes, const std::string& zhanghu,
                                const AccountChange& change, const TableChange& on_table) {
    // The expected table comes from the same bytes that go into the file, so both changes start
    // from the same records.
    yonghubiao table = parse_user_file(bytes);
    // The call inside the assertion is what changes the table, so it must run before
    // format_rewrite below. A failure here leaves only this helper, not the calling test.
    ASSERT_EQ(on_table(table).kind, Edit::Kind::rewrite);
    write_file(dir.user_file(), bytes);
    EXPECT_EQ(store.save(zhanghu, change), ChangeResult::written) << bytes;
    EXPECT_EQ(read_file(dir.user_file()), format_rewrite(table)) << bytes;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
  }
};

TEST_F(AccountChangeTest, DepositWritesWhatTheTableChangeWrites) {
  for (const std::string& bytes : {kAppended, kRewritten}) {
    // One account is the first record and the other the last. The deposit takes 1001 from 100 to
    // 107 and 1002 from -5 to 2, so the balance also loses a character and its sign.
    for (std::string zhanghu : {"1001", "1002"}) {
      expect_as_the_table_does(
          bytes, zhanghu,
          [](std::optional<yonghu>& r) {
            r->yue += 7;
            return Edit::rewrite();
          },
          [&](yonghubiao& t) {
            t.records[*find(t, zhanghu)].yue += 7;
            return Edit::rewrite();
          });
    }
  }
  // This expectation is spelled out byte by byte, so it does not depend on format_rewrite, which
  // the helper uses for its own. It also shows the leading "\r\n" of the appended form going and a
  // final one coming.
  write_file(dir.user_file(), kAppended);
  store.save("1002", [](std::optional<yonghu>& r) {
    r->yue = 0;
    return Edit::rewrite();
  });
  EXPECT_EQ(read_file(dir.user_file()), "1001 pw1 Zhang 110101 100\r\n1002 pw2 Li 220202 0\r\n");
}

TEST_F(AccountChangeTest, ANewPasswordAndADeletionWriteWhatTheTableChangesWrite) {
  const std::string hash = "$y$j9T$new";
  for (const std::string& bytes : {kAppended, kRewritten}) {
    // The new password is seven bytes longer than "pw1", so everything behind it in the file has
    // to move.
    expect_as_the_table_does(
        bytes, "1001",
        [&](std::optional<yonghu>& r) {
          r->mima = hash;
          return Edit::rewrite();
        },
        [&](yonghubiao& t) {
          t.records[0].mima = t.keep(hash);
          return Edit::rewrite();
        });
    // The helper writes the bytes afresh, so the deletion starts from the original records and not
    // from the new password.
    expect_as_the_table_does(
        bytes, "1001",
        [](std::optional<yonghu>& r) {
          // An emptied optional returned with a rewrite means that the record is deleted.
          r.reset();
          return Edit::rewrite();
        },
        [](yonghubiao& t) {
          t.records.erase(t.records.begin());
          return Edit::rewrite();
        });
  }
  write_file(dir.user_file(), kRewritten);
  store.save("1002", [](std::optional<yonghu>& r) {
    r.reset();
    return Edit::rewrite();
  });
  EXPECT_EQ(read_file(dir.user_file()), "1001 pw1 Zhang 110101 100\r\n");
}

TEST_F(AccountChangeTest, TheChangeSeesTheFirstRecordOfTheAccountOrNone) {
  // Account 7 occurs twice with another record between, so the password "first" or "second" tells
  // which record the change was given.
  write_file(dir.user_file(), "7 first a b 1\r\n8 x y z 2\r\n7 second c d 3\r\n");
  std::string seen;
  EXPECT_EQ(store.save("7",
                       [&](std::optional<yonghu>& r) {
                         seen = std::string(r->mima);
                         return Edit::nothing();
                       }),
            ChangeResult::unchanged);
  EXPECT_EQ(seen, "first");
  bool none = false;
  // The change is called for an unknown account too, with an empty optional. Since none starts as
  // false, it can only become true if the call took place.
  store.save("9", [&](std::optional<yonghu>& r) {
    none = !r;
    return Edit::nothing();
  });
  EXPECT_TRUE(none);
}

TEST_F(AccountChangeTest, AppendAddsTheBytesAndAMissingFileIsCreated) {
  // No file has been written yet, so this append has to create it.
  EXPECT_EQ(store.save("1", [](std::optional<yonghu>&) { return Edit::append("\r\nx y z w 0"); }),
            ChangeResult::written);
  EXPECT_EQ(read_file(dir.user_file()), "\r\nx y z w 0");
  // The bytes are added exactly as given, so the "\r\n" at their start is all that separates the
  // new record from the one before.
  EXPECT_EQ(store.save("1", [](std::optional<yonghu>&) { return Edit::append("\r\n1 2 3 4 0"); }),
            ChangeResult::written);
  EXPECT_EQ(read_file(dir.user_file()), "\r\nx y z w 0\r\n1 2 3 4 0");
}

TEST_F(AccountChangeTest, ADamagedFileIsNeverWrittenWhereverTheDamageIs) {
  // The damage is in turn a last record cut short, a balance that is no number behind account
  // 1001, and the same in front of it. Finding the account intact is thus no reason to write.
  for (std::string damaged : {"1001 pw1 Zhang 110101 100\r\n1002 pw2",
                              "1001 pw1 Zhang 110101 100\r\n1002 pw2 Li 220202 x\r\n",
                              "1002 pw2 Li 220202 x\r\n1001 pw1 Zhang 110101 100\r\n"}) {
    write_file(dir.user_file(), damaged);
    EXPECT_EQ(store.save("1001",
                         [](std::optional<yonghu>& r) {
                           if (r) r->yue += 1;
                           return Edit::rewrite();
                         }),
              ChangeResult::damaged);
    // An append is refused as well, although it would leave the existing bytes alone.
    EXPECT_EQ(
        store.save("1001", [](std::optional<yonghu>&) { return Edit::append("\r\nx y z w 0"); }),
        ChangeResult::damaged);
    // A change that asks for no write reports unchanged even here, because damage only stands in
    // the way of writing.
    EXPECT_EQ(store.save("1001", [](std::optional<yonghu>&) { return Edit::nothing(); }),
              ChangeResult::unchanged);
    EXPECT_EQ(read_file(dir.user_file()), damaged);
  }
}

TEST_F(AccountChangeTest, APreparedLookupStandsOnlyWhileTheFileIsWhatTheScreenRead) {
  auto deposit = [](std::optional<yonghu>& r) {
    // One of the files below is empty, so the account can be gone by the time the change runs.
    if (!r) return Edit::nothing();
    r->yue += 7;
    return Edit::rewrite();
  };
  for (const std::string& bytes : {kAppended, kRewritten}) {
    write_file(dir.user_file(), bytes);
    UserStore::Prepared prepared = store.prepare("1002");
    ASSERT_TRUE(prepared.lookup.record);
    EXPECT_EQ(store.save(prepared, deposit), ChangeResult::written);
    EXPECT_EQ(read_file(dir.user_file()), "1001 pw1 Zhang 110101 100\r\n1002 pw2 Li 220202 2\r\n");
  }
  // Changed since the screen read it, in every way that matters: the change
  // acts on the file as it is now.
  const std::vector<std::string> changed_since = {
      "1002 pw2 Li 220202 50\r\n",
      kRewritten + "3 a b c 0\r\n",
      kRewritten.substr(0, kRewritten.size() - 1),
      "",
      "1002 pw2 Li 220202 1\r\n1002 pw2 Li 220202 -5\r\n",
      "1001 pw1 Zhang 110101 100\r\n1002 pw2 Li 220202 x\r\n"};
  // The files are, in turn, one with another balance, one with a record added, one without its
  // last byte, an empty one, one with a second 1002 in front, and a damaged one.
  for (const std::string& now : changed_since) {
    write_file(dir.user_file(), kRewritten);
    UserStore::Prepared prepared = store.prepare("1002");
    // Writing between prepare and save stands for another program changing the file while the
    // screen is open.
    write_file(dir.user_file(), now);
    ChangeResult by_prepared = store.save(prepared, deposit);
    std::string after = read_file(dir.user_file());
    write_file(dir.user_file(), now);
    // The expected outcome is whatever a save without preparation does on the same bytes. For the
    // first file both must give 57, from the balance of 50 now in the file and not from the -5
    // that was read.
    EXPECT_EQ(store.save("1002", deposit), by_prepared) << now;
    EXPECT_EQ(read_file(dir.user_file()), after) << now;
  }
}

// Every single failure of every step of a rewrite, of a deletion and of an
// append, on a file in either form, leaves the file as it was and no
// temporary file behind.
TEST_F(AccountChangeTest, AnyFailedStepLeavesTheFileAsItWas) {
  struct Path {
    const char* what;
    AccountChange change;
  } paths[] = {
      {"deposit",
       [](std::optional<yonghu>& r) {
         r->yue += 1;
         return Edit::rewrite();
       }},
      {"deletion",
       [](std::optional<yonghu>& r) {
         r.reset();
         return Edit::rewrite();
       }},
      {"append", [](std::optional<yonghu>&) { return Edit::append("\r\nx y z w 0"); }},
  };
  int failures_tried = 0;
  // The save lambda below reads these two by reference, so they must be set before each call to
  // it.
  FsOp fail_op = FsOp::open_read;
  int fail_nth = 0;
  for (const std::string& bytes : {kAppended, kRewritten}) {
    for (const Path& path : paths) {
      for (bool prepared : {false, true}) {
        // A change prepared on the file as it is, or none.
        auto save = [&] {
          if (!prepared) return store.save("1002", path.change);
          // The caller has already armed the fault. It is taken off so that prepare succeeds, and
          // armed again below so that it hits a step of the save.
          fs.disarm();
          UserStore::Prepared read = store.prepare("1002");
          fs.clear_log();  // the steps of the change alone
          fs.fail(fail_op, fail_nth);
          return store.save(read, path.change);
        };
        write_file(dir.user_file(), bytes);
        fs.clear_log();
        fail_op = FsOp::open_read;
        // Far more calls than a save makes, so this first run succeeds. The lambda arms a fault in
        // any case, so the run needs one that is never reached.
        fail_nth = 1000000;
        fs.fail(fail_op, fail_nth);
        ASSERT_EQ(save(), ChangeResult::written);
        fs.disarm();
        // The log of the successful run gives the steps to fail. It is copied because the saves
        // below go through the same fs.
        std::vector<FsOp> steps = fs.log();
        for (FsOp op : kAllFsOps) {
          // Each operation is failed at its first call, its second and so on. One that the run
          // called three times gives three failures to try, and one it never called gives none.
          int calls = static_cast<int>(std::count(steps.begin(), steps.end(), op));
          for (int nth = 1; nth <= calls; ++nth) {
            // The successful run has changed the file, so the original bytes are put back before
            // each failure.
            write_file(dir.user_file(), bytes);
            fail_op = op;
            fail_nth = nth;
            fs.fail(op, nth);
            ChangeResult result = save();
            fs.disarm();
            ++failures_tried;
            std::string where =
                std::string(path.what) + " " + fs_op_name(op) + " #" + std::to_string(nth);
            // Either result will do, since which one is reported depends on the step that failed.
            EXPECT_TRUE(result == ChangeResult::open_failed || result == ChangeResult::write_failed)
                << where;
            EXPECT_EQ(read_file(dir.user_file()), bytes) << where;
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"}) << where;
          }
        }
      }
    }
  }
  // Had the log been empty, the loops would have tried nothing and the test would still have
  // passed.
  EXPECT_GT(failures_tried, 0);
}

}  // namespace
}  // namespace bank
