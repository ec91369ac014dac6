// SPDX-License-Identifier: MIT
// The one dirname that the store and the fakes of the file system share.
#include "platform/path.h"

#include <gtest/gtest.h>

namespace bank {
namespace {

TEST(Path, DirnameIsTheDirectoryThatHoldsTheName) {
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {
      {"用户信息.txt", "."},
      {"a/用户信息.txt", "a"},
      {"/data/f", "/data"},
      {"/f", "/"},
      {"/", "/"},
      {"a/b/", "a"},
      {"a//b", "a"},
      {"//f", "/"},
      {"./f", "."},
      {"../f", ".."},
      {"a/b/c.tmp", "a/b"},
      {"", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(dirname(c.path), c.dir) << c.path;
}

}  // namespace
}  // namespace bank
