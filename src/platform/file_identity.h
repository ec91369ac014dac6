// How an open file stands, for the real file system's identify step
// (FileIdentity, platform/file_system.h).
#pragma once

#include "platform/file_system.h"

namespace bank {

// The identity of the open file `fd`; false, with errno set, where it cannot
// be looked at.
bool identity_of(int fd, FileIdentity* out);

}  // namespace bank
