// SPDX-License-Identifier: MIT
// The real file system's lock wait: it takes no process-wide state, so a
// program's own alarm goes on ringing its own handler while a change waits
// for the lock, and the wait is told once after a second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/file_system.h"
#include "support/temp_dir.h"

namespace bank::testing {
namespace {

using namespace std::chrono_literals;

volatile sig_atomic_t rings = 0;
void count_ring(int) { rings = rings + 1; }

TEST(FileLock, AWaitLeavesTheProgramsOwnAlarmToItsOwnHandler) {
  TempDir dir;
  write_file(dir.user_file(), "");
  const int holder = ::open(dir.user_file().c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  struct sigaction ring = {};
  ring.sa_handler = count_ring;
  sigemptyset(&ring.sa_mask);
  ring.sa_flags = SA_RESTART;
  ASSERT_EQ(::sigaction(SIGALRM, &ring, nullptr), 0);
  const struct itimerval every_50ms = {{0, 50000}, {0, 50000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every_50ms, nullptr), 0);

  std::thread release([holder] {
    std::this_thread::sleep_for(1500ms);
    ::flock(holder, LOCK_UN);
  });
  int told = 0;
  std::unique_ptr<LockedFile> locked;
  const auto start = std::chrono::steady_clock::now();
  Status s = real_file_system().lock(
      dir.user_file(), FileSystem::Create::no, [&told] { ++told; }, &locked);
  const auto waited = std::chrono::steady_clock::now() - start;
  const int rung = rings;
  release.join();
  EXPECT_TRUE(s.is_ok()) << s.message();
  EXPECT_EQ(told, 1);
  EXPECT_GE(waited, 1400ms);
  // Some 30 rings in the wait; a handler taken from the program during it
  // would leave it none.
  EXPECT_GE(rung, 10);

  // Neither the handler nor the timer was changed.
  struct sigaction now = {};
  ASSERT_EQ(::sigaction(SIGALRM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, count_ring);
  struct itimerval timer = {};
  ASSERT_EQ(::getitimer(ITIMER_REAL, &timer), 0);
  EXPECT_EQ(timer.it_interval.tv_usec, 50000);

  const struct itimerval off = {};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::signal(SIGALRM, SIG_DFL);
  ::close(holder);
}

}  // namespace
}  // namespace bank::testing
