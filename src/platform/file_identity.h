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

// For coarse times: whether times seen when their clock read `now_ns` are older
// than a step of it (`tick_ns`) or of the file system's, as their nanoseconds
// tell (whole seconds: two, for FAT). Only then must a later write change them.
bool settled_by_times(std::int64_t modified_ns, std::int64_t changed_ns, std::int64_t now_ns,
                      std::int64_t tick_ns);

}  // namespace bank
