#include "platform/file_identity.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace bank {
namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Whether the file system of `fd` stamps a change made after a stat in finer
// steps than that stat could see: Linux's multigrain times, since 6.13, on
// ext4, xfs, btrfs and tmpfs. (The old ext2 driver shares ext4's magic number
// and stamps coarse times; kernels built to mount ext2 with the ext4 driver,
// as Debian's are, do not have it.)
bool fine_grained_times(int fd) {
  static const bool kernel_has_them = [] {
    struct utsname name;
    unsigned major = 0, minor = 0;
    return ::uname(&name) == 0 && std::sscanf(name.release, "%u.%u", &major, &minor) == 2 &&
           (major > 6 || (major == 6 && minor >= 13));
  }();
  if (!kernel_has_them) return false;
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
      return true;
  }
  return false;
}

// How long a step of the times of `st` may be: the tick of the kernel's
// coarse clock, which stamps them, or, where they are whole seconds (or
// tenths, hundredths...), the step they seem to be cut to, and two seconds
// where they are whole seconds, for FAT's.
std::int64_t step_of_times(const struct stat& st) {
  struct timespec tick;
  std::int64_t step = ::clock_getres(CLOCK_REALTIME_COARSE, &tick) == 0 ? nanoseconds(tick) : 0;
  const long m = st.st_mtim.tv_nsec, c = st.st_ctim.tv_nsec;
  if ((m | c) == 0) return std::max<std::int64_t>(step, 2000000000);
  std::int64_t power = 1;
  while (power < 1000000000 && m % (power * 10) == 0 && c % (power * 10) == 0) power *= 10;
  return std::max(step, power);
}

}  // namespace

bool identity_of(int fd, FileIdentity* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.modified_ns = nanoseconds(st.st_mtim);
  id.changed_ns = nanoseconds(st.st_ctim);
  if (fine_grained_times(fd)) {
    id.settled = true;
  } else {
    // Coarse times: a write in the same step of the clock as the last one
    // would leave them as they are, so only times older than a step before
    // now are settled (git's rule for a "racily clean" entry of its index).
    struct timespec now;
    id.settled = ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                 std::max(id.modified_ns, id.changed_ns) + step_of_times(st) < nanoseconds(now);
  }
  *out = id;
  return true;
}

}  // namespace bank
