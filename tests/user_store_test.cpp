/*
 * Runs UserStore against a real user file in a temporary directory and checks the exact bytes, the
 * permission bits and the leftover files. Each test seeds the file, passes save an edit callback
 * that returns a rewrite, an append or nothing, then compares the result code and reads the file
 * back. The file system is wrapped so that single operations can be made to fail.
 */
#include "store/user_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/faulty_file_system.h"
#include "support/temp_dir.h"

namespace bank {
namespace {

using testing::FaultyFileSystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Has a CRLF before each record and none at the end, whereas a rewrite puts one after each record.
// The two forms differ in bytes, so a test can tell a rewritten file from an untouched one.
const std::string kFile = "\r\n1001 pw1 Zhang 110101 100\r\n1002 pw2 Li 220202 -5";

// Dereferences the record unchecked, so the id given to save must exist in the file.
Edit deposit(std::optional<yonghu>& record) {
  record->yue += 1;
  return Edit::rewrite();
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  ::stat(path.c_str(), &st);
  // Drops the file type bits, leaving only the permissions to compare.
  return st.st_mode & 0777;
}

class UserStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  FaultyFileSystem fs{real_file_system()};
  // Members are initialised in declaration order, so dir and fs must stay above store, which is
  // built from them.
  UserStore store{fs, dir.user_file()};
};

TEST_F(UserStoreTest, LoadOfAMissingFileGivesAnEmptyTable) {
  UserStore::Loaded loaded = store.load();
  EXPECT_FALSE(loaded.opened);
  EXPECT_EQ(loaded.table.size(), 0u);
  EXPECT_FALSE(testing::file_exists(dir.user_file()));
}

TEST_F(UserStoreTest, RewriteIsTheWholeFileInTheRewriteFormAtMode0600) {
  write_file(dir.user_file(), kFile);
  ::chmod(dir.user_file().c_str(), 0644);
  EXPECT_EQ(store.save("1001", deposit), ChangeResult::written);
  EXPECT_EQ(read_file(dir.user_file()), "1001 pw1 Zhang 110101 101\r\n1002 pw2 Li 220202 -5\r\n");
  EXPECT_EQ(mode_of(dir.user_file()), 0600u);
  // A single entry shows that no temporary file outlives a successful save.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
}

TEST_F(UserStoreTest, DeletingTheOnlyRecordLeavesAnEmptyFile) {
  write_file(dir.user_file(), "1001 pw1 Zhang 110101 100\r\n");
  EXPECT_EQ(store.save("1001",
                       [](std::optional<yonghu>& record) {
                         record.reset();
                         return Edit::rewrite();
                       }),
            ChangeResult::written);
  EXPECT_TRUE(testing::file_exists(dir.user_file()));
  EXPECT_EQ(read_file(dir.user_file()), "");
}

TEST_F(UserStoreTest, ChangeSeesTheFileAsItIsNotAsItWasLoaded) {
  write_file(dir.user_file(), kFile);
  UserStore::Loaded before = store.load();
  // Replaces the file after the load: 500 + 1 gives 501, while an edit based on the loaded table
  // would give 101.
  write_file(dir.user_file(), "1001 pw1 Zhang 110101 500\r\n");
  store.save("1001", deposit);
  EXPECT_EQ(read_file(dir.user_file()), "1001 pw1 Zhang 110101 501\r\n");
}

TEST_F(UserStoreTest, AppendAddsTheBytesAfterTheLastRecord) {
  write_file(dir.user_file(), "1001 pw1 Zhang 110101 100\r\n");
  EXPECT_EQ(
      store.save("1001", [](std::optional<yonghu>&) { return Edit::append("\r\nx y z w 0"); }),
      ChangeResult::written);
  EXPECT_EQ(read_file(dir.user_file()), "1001 pw1 Zhang 110101 100\r\n\r\nx y z w 0");
}

TEST_F(UserStoreTest, AppendCreatesAMissingFileAtMode0600) {
  ::umask(022);
  // With umask 022 a file created as 0666 would end up 0644, so 0600 shows that the mode is set
  // explicitly.
  EXPECT_EQ(
      store.save("1001", [](std::optional<yonghu>&) { return Edit::append("\r\nx y z w 0"); }),
      ChangeResult::written);
  EXPECT_EQ(read_file(dir.user_file()), "\r\nx y z w 0");
  EXPECT_EQ(mode_of(dir.user_file()), 0600u);
}

TEST_F(UserStoreTest, DamagedFileIsNeverWritten) {
  // The second record stops after two of its five fields. Record 1001 is intact, yet changing it
  // is still refused.
  const std::string damaged = "1001 pw1 Zhang 110101 100\r\n1002 pw2";
  write_file(dir.user_file(), damaged);
  EXPECT_EQ(store.save("1001", deposit), ChangeResult::damaged);
  EXPECT_EQ(
      store.save("1001", [](std::optional<yonghu>&) { return Edit::append("\r\nx y z w 0"); }),
      ChangeResult::damaged);
  EXPECT_EQ(read_file(dir.user_file()), damaged);
}

TEST_F(UserStoreTest, RefusedChangeWritesNothing) {
  write_file(dir.user_file(), kFile);
  EXPECT_EQ(store.save("1001", [](std::optional<yonghu>&) { return Edit::nothing(); }),
            ChangeResult::unchanged);
  EXPECT_EQ(read_file(dir.user_file()), kFile);
}

TEST_F(UserStoreTest, LeftoverTemporaryFileIsRemovedByTheNextChange) {
  write_file(dir.user_file(), kFile);
  write_file(store.temp_path(), "half a table from a killed run");
  // Even an edit that changes nothing clears the leftover.
  EXPECT_EQ(store.save("1001", [](std::optional<yonghu>&) { return Edit::nothing(); }),
            ChangeResult::unchanged);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
  EXPECT_EQ(store.load().table.size(), 2u);
}

TEST_F(UserStoreTest, FailureToOpenTheNewFileIsAnOpenFailure) {
  write_file(dir.user_file(), kFile);
  fs.fail(FsOp::create_temp);
  EXPECT_EQ(store.save("1001", deposit), ChangeResult::open_failed);
  // The second save must get past creating the temporary file to reach this fault, hence the
  // different result.
  fs.fail(FsOp::rename);
  EXPECT_EQ(store.save("1001", deposit), ChangeResult::write_failed);
  EXPECT_EQ(read_file(dir.user_file()), kFile);
}

}  // namespace
}  // namespace bank
