// SPDX-License-Identifier: MIT
// How an open file stands, for the real file system's identify step
// (FileIdentity, platform/file_system.h).
#pragma once

#include <cstdint>

#include "platform/file_system.h"

namespace bank {

// The identity of the open file `fd`; false, with errno set, where it cannot
// be looked at.
bool identity_of(int fd, FileIdentity* out);

// The rule for file systems that stamp coarse times: whether times looked at
// when the clock that stamps them read `now_ns` are older than a step of that
// clock, `tick_ns`, or of the file system's own, which the times' nanoseconds
// tell (whole seconds: two seconds, for FAT's; whole tenths: a tenth...).
// Only then will a later write give other times.
bool settled_by_times(std::int64_t modified_ns, std::int64_t changed_ns, std::int64_t now_ns,
                      std::int64_t tick_ns);

}  // namespace bank
