// SPDX-License-Identifier: MIT
// The identify step of the real file system: which file an open file is and
// how it stands, and whether a later write is sure to show. A lookup that
// finds the file as it was reads its one record again instead of walking it
// (store/file/file_store.h), so a write that left the identity as it was would go
// unseen.
#include "platform/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/file_system.h"
#include "support/temp_dir.h"

namespace bank::testing {
namespace {

FileIdentity identity_at(const std::string& path) {
  std::unique_ptr<ReadableFile> file;
  EXPECT_TRUE(real_file_system().open_for_reading(path, &file).is_ok());
  FileIdentity identity;
  EXPECT_TRUE(file->identify(&identity).is_ok());
  return identity;
}

TEST(FileIdentity, TwoLooksAtAnUnchangedFileAreEqualAndAnotherFileDiffers) {
  TempDir dir;
  write_file(dir.file("a"), "1 a b c 5\r\n");
  write_file(dir.file("b"), "1 a b c 5\r\n");
  const FileIdentity a = identity_at(dir.file("a"));
  EXPECT_EQ(a.size, 11u);
  EXPECT_EQ(identity_at(dir.file("a")), a);
  EXPECT_FALSE(identity_at(dir.file("b")) == a) << "another inode";
}

// A write of the same bytes in place, at once after a look: the one change
// that size and content cannot tell. Where the look said it was settled, the
// next look must differ; where the times are too coarse to promise that, the
// look must not have said so. Many times over, so that writes fall in the
// same tick of the clock as the look.
TEST(FileIdentity, AWriteRightAfterASettledLookIsSeen) {
  TempDir dir;
  const std::string path = dir.file("f");
  const std::string bytes = "1 a b c 5\r\n";
  write_file(path, bytes);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int settled = 0;
  for (int i = 0; i < 2000; ++i) {
    const FileIdentity before = identity_at(path);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    if (!before.settled) continue;
    ++settled;
    ASSERT_FALSE(identity_at(path) == before) << "a write after a settled look went unseen, " << i;
  }
  ::close(fd);
  // On this kernel's ext4 (and tmpfs) a look is always settled.
  RecordProperty("settled looks", settled);
}

TEST(FileIdentity, CoarseTimesAreSettledOnlyAStepOfTheirClockAfterTheyWereStamped) {
  constexpr std::int64_t s = 1000000000;
  constexpr std::int64_t ms = 1000000;
  const std::int64_t tick = 4 * ms;  // a jiffy at 250 Hz
  struct Case {
    const char* what;
    std::int64_t modified, changed, now;
    bool settled;
  } cases[] = {
      {"stamped in the tick of the look", 100 * s + 123456789, 100 * s + 123456789,
       100 * s + 125000000, false},
      {"stamped a tick before", 100 * s + 123456789, 100 * s + 123456789, 100 * s + 128000000,
       true},
      {"the change time is the later", 100 * s + 1, 100 * s + 123456789, 100 * s + 126000000,
       false},
      {"stamped in the future", 200 * s + 7, 200 * s + 7, 100 * s, false},
      // Whole seconds: a file system of one- or two-second steps (FAT).
      {"whole seconds, a second ago", 100 * s, 100 * s, 101 * s + 500 * ms, false},
      {"whole seconds, three seconds ago", 100 * s, 100 * s, 103 * s, true},
      // Whole hundredths: a file system of 10 ms steps (exFAT).
      {"whole hundredths, 6 ms ago", 100 * s + 120 * ms, 100 * s + 120 * ms, 100 * s + 126 * ms,
       false},
      {"whole hundredths, 20 ms ago", 100 * s + 120 * ms, 100 * s + 120 * ms, 100 * s + 141 * ms,
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settled_by_times(c.modified, c.changed, c.now, tick), c.settled) << c.what;
  }
}

}  // namespace
}  // namespace bank::testing
