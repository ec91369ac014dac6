// SPDX-License-Identifier: MIT
// Paths as the file system takes them.
#pragma once

#include <string>
#include <string_view>

namespace bank {

// The directory that holds `path`, as POSIX dirname(1) gives it: "." for a
// name without a slash, "/" for a name in the root, and trailing and repeated
// slashes dropped ("a//b/" is in "a").
std::string dirname(std::string_view path);

}  // namespace bank
