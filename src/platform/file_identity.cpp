// SPDX-License-Identifier: MIT
#include "platform/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace bank {
namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The type of the file system mounted with the mount ID `id`, as
// /proc/self/mountinfo names it ("ext4"), or "" where it does not say.
std::string mount_type(std::uint64_t id) {
  std::FILE* info = std::fopen("/proc/self/mountinfo", "re");
  if (info == nullptr) return "";
  std::string type;
  char line[4096];
  while (type.empty() && std::fgets(line, sizeof line, info) != nullptr) {
    // "36 35 98:0 /root /mnt rw,noatime master:1 - ext4 /dev/vda rw"
    unsigned long long mount = 0;
    const char* dash = std::strstr(line, " - ");
    char name[64];
    if (std::sscanf(line, "%llu", &mount) == 1 && mount == id && dash != nullptr &&
        std::sscanf(dash + 3, "%63s", name) == 1) {
      type = name;
    }
  }
  std::fclose(info);
  return type;
}

// Whether `fd`'s file system has Linux's multigrain times (6.13 on: ext4, xfs,
// btrfs, tmpfs), told by the mount's type: ext2's coarse driver shares ext4's
// magic number. Each mount is looked up once.
bool fine_grained_times(int fd) {
  static const bool kernel_has_them = [] {
    struct utsname name;
    unsigned major = 0, minor = 0;
    return ::uname(&name) == 0 && std::sscanf(name.release, "%u.%u", &major, &minor) == 2 &&
           (major > 6 || (major == 6 && minor >= 13));
  }();
  if (!kernel_has_them) return false;
  struct statx st;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0 || !(st.stx_mask & STATX_MNT_ID)) {
    return false;
  }
  static std::mutex mutex;
  static std::map<std::uint64_t, bool> fine;
  std::lock_guard<std::mutex> lock(mutex);
  auto known = fine.find(st.stx_mnt_id);
  if (known != fine.end()) return known->second;
  const std::string type = mount_type(st.stx_mnt_id);
  const bool is_fine = type == "ext4" || type == "xfs" || type == "btrfs" || type == "tmpfs";
  fine[st.stx_mnt_id] = is_fine;
  return is_fine;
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
    struct timespec now, tick;
    id.settled =
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
        ::clock_getres(CLOCK_REALTIME_COARSE, &tick) == 0 &&
        settled_by_times(id.modified_ns, id.changed_ns, nanoseconds(now), nanoseconds(tick));
  }
  *out = id;
  return true;
}

// A write in the same step of the clock would keep the times: git's rule for a
// "racily clean" index entry (docs/RELIABILITY.md, "A lookup that reads one record").
bool settled_by_times(std::int64_t modified_ns, std::int64_t changed_ns, std::int64_t now_ns,
                      std::int64_t tick_ns) {
  constexpr std::int64_t kSecond = 1000000000;
  auto fraction = [](std::int64_t ns) { return ((ns % kSecond) + kSecond) % kSecond; };
  const std::int64_t m = fraction(modified_ns), c = fraction(changed_ns);
  std::int64_t step = tick_ns;
  if ((m | c) == 0) {
    step = std::max(step, 2 * kSecond);
  } else {
    std::int64_t power = 1;
    while (power < kSecond && m % (power * 10) == 0 && c % (power * 10) == 0) power *= 10;
    step = std::max(step, power);
  }
  return std::max(modified_ns, changed_ns) + step < now_ns;
}

}  // namespace bank
