// SPDX-License-Identifier: MIT
// Writes a made-up user file for the benchmarks (see user_file_maker.h).
//
//   make_user_file RECORDS PATH
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "user_file_maker.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::atoll(argv[1]) < 1) {
    std::fprintf(stderr, "usage: %s RECORDS PATH   (RECORDS at least 1)\n", argv[0]);
    return 2;
  }
  errno = 0;
  if (!bank::bench::write_user_file(std::atoll(argv[1]), bank::bench::LineEnd::crlf, argv[2])) {
    if (errno != 0) {
      std::perror(argv[2]);
    } else {
      std::fprintf(stderr, "%s: the known account's password could not be hashed\n", argv[0]);
    }
    return 1;
  }
  return 0;
}
