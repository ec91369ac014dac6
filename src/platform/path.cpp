// SPDX-License-Identifier: MIT
#include "platform/path.h"

namespace bank {

std::string dirname(std::string_view path) {
  // The last name's own trailing slashes are not part of it.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace bank
