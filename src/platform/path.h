// SPDX-License-Identifier: MIT
// Paths as the file system takes them.
#pragma once

#include <string>
#include <string_view>

namespace bank {

// The directory that holds `path`, as dirname(1) gives it: "." without a
// slash, "/" in the root, trailing and repeated slashes dropped ("a//b/": "a").
std::string dirname(std::string_view path);

}  // namespace bank
